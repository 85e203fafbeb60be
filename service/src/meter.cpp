// The chip thread's schedule: rotation, jobs between steps, snapshots, and the turns of the
// energy store and the chip link.
#include "service/meter.h"

#include <algorithm>
#include <ctime>

#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_platform_hooks.h"
#include "service/src/meter_clock.h"

namespace rn8209_service {

namespace {

constexpr int kSteps = 17;

// The tariff the hook reports; the hook carries no context, and one meter runs per process.
std::atomic<uint32_t> tariff_in_force{0};

uint32_t tariff_hook(rn8209_t * /*inst*/) {
    return tariff_in_force.load();
}

}  // namespace

rn8209_config_t default_meter_config() {
    return rn8209_board_config(0.2f, 0.001f);
}

Meter::Meter(MeterSettings settings, MeterPlatform platform)
    : settings_(std::move(settings)), platform_(std::move(platform)) {
    snapshot_ = snapshots_.initial();
}

Meter::~Meter() = default;

void Meter::post(Job job) {
    post_stepped([job = std::move(job)](Meter &m) {
        job(m);
        return true;
    });
}

void Meter::post_stepped(SteppedJob job) {
    {
        const std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
}

void Meter::request_stop() {
    {
        const std::lock_guard lock(jobs_mutex_);
        stop_ = true;
    }
    jobs_cv_.notify_one();
}

void Meter::run() {
    start_up();
    while (!stop_)
        tick();
    shut_down();
}

uint8_t Meter::tariff_now() const {
    if (!settings_.tariffs)
        return 0;
    const std::time_t t = std::chrono::system_clock::to_time_t(platform_.wall_clock());
    std::tm local{};
    localtime_r(&t, &local);
    return settings_.tariffs->tariff_at(local);
}

void Meter::start_up() {
    tariff_in_force = tariff_now();
    link_.start_up(&tariff_hook);
    publish();
}

bool Meter::job_turn() {
    SteppedJob job;
    {
        const std::lock_guard lock(jobs_mutex_);
        if (jobs_.empty())
            return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    if (!job(*this)) {
        const std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    return true;
}

void Meter::run_jobs() {
    size_t waiting = 0;
    {
        const std::lock_guard lock(jobs_mutex_);
        waiting = jobs_.size();
    }
    for (size_t turn = 0; turn < waiting && job_turn(); ++turn) {
    }
}

void Meter::wait_until(uint64_t until_ns) {
    const uint64_t now = kernel_clock_ns();
    if (now >= until_ns)
        return;
    const auto left = std::chrono::nanoseconds(until_ns - now);
    if (kernel_clock_is_virtual()) {
        msleep(
            static_cast<unsigned int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        return;
    }
    std::unique_lock lock(jobs_mutex_);
    jobs_cv_.wait_for(lock, left, [this] { return !jobs_.empty() || stop_; });
}

void Meter::wait_for_jobs(std::chrono::milliseconds limit) {
    wait_until(kernel_clock_ns() + static_cast<uint64_t>(std::chrono::nanoseconds(limit).count()));
    run_jobs();
}

void Meter::rotation() {
    tariff_in_force = tariff_now();
    store_.begin_rotation();
    link_.begin_readings();
    // The steps follow one another without a job between them, so that the values are of one
    // moment.
    const int64_t first_ms = wall_ms(platform_);
    const uint64_t start_ns = kernel_clock_ns();
    for (int step = 0; step < kSteps; ++step) {
        if (!link_.step(step))
            return;
    }
    const uint64_t read_ns = kernel_clock_ns();
    // Judged after the readings: a value read after a reset is never published.
    const ChipLink::Verdict verdict = link_.verify();
    if (verdict != ChipLink::Verdict::intact) {
        store_.discard_rotation();
        link_.reprogram(verdict);
        return;
    }
    ++rotations_.count;
    rotations_.last_duration_ms = static_cast<double>(kernel_clock_ns() - start_ns) / 1e6;
    rotations_.first_reading_ms = first_ms;
    rotations_.last_reading_ms = first_ms + static_cast<int64_t>((read_ns - start_ns) / 1000000u);
    link_.rotation_completed();
    store_.rotation_verified();
    ++heartbeat_;
    publish();
    events_.rotation_completed(*snapshot());
}

void Meter::serve_jobs(uint64_t start_ns, uint64_t end_ns) {
    const auto period =
        static_cast<uint64_t>(std::chrono::nanoseconds(settings_.rotation_period).count());
    const uint64_t due = start_ns + period;
    // Jobs still waiting when the next rotation is due may hold it back by half a rotation.
    const uint64_t limit = std::max(due, end_ns + (end_ns - start_ns) / 2);
    while (!stop_ && measuring()) {
        const uint64_t now = kernel_clock_ns();
        if (now >= limit)
            return;
        if (job_turn())
            continue;
        if (now >= due)
            return;
        wait_until(due);
    }
}

void Meter::tick() {
    if (measuring()) {
        const uint64_t start_ns = kernel_clock_ns();
        rotation();
        serve_jobs(start_ns, kernel_clock_ns());
    } else {
        ++heartbeat_;
        auto wait = settings_.idle_snapshot_interval;
        const bool lost = link_.lost();
        if (lost)
            wait = std::min(wait, link_.until_retry(monotonic_ms()));
        wait_for_jobs(wait);
        if (lost && !stop_)
            link_.retry_when_due(monotonic_ms());
        if (interval_passed(last_publish_ms_, monotonic_ms(), settings_.idle_snapshot_interval))
            publish();
    }
    if (measuring())
        store_.save_when_due(monotonic_ms());
}

void Meter::shut_down() {
    while (job_turn()) {
    }
    if (calibration_.open())
        calibration_.abort();
    if (store_.save() && store_.saved_at_ms())
        pr_info("%s: stopped; energy saved\n", settings_.name.c_str());
    link_.close();
}

std::optional<rn8209_energy_counters_t> Meter::energy_counters() const {
    if (calibrating())
        return std::nullopt;
    return store_.counters();
}

std::optional<rn8209_energy_counters_t> Meter::counted_energy_counters() const {
    if (calibrating())
        return std::nullopt;
    return store_.counted_counters();
}

void Meter::publish() {
    const uint8_t tariff = static_cast<uint8_t>(tariff_in_force.load());
    const SchedulerState scheduler{
        calibrating(), settings_.tariffs ? std::optional<uint8_t>(tariff) : std::nullopt,
        rotations_};
    std::atomic_store(&snapshot_, snapshots_.build(link_, store_, scheduler, events_));
    last_publish_ms_ = monotonic_ms();
    if (listener_)
        listener_();
}

}  // namespace rn8209_service
