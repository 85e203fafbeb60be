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

// Runs the chip thread: start-up, ticks until a stop is requested, then shut-down. A tick makes
// one rotation while the meter measures; otherwise it waits for jobs and retries a lost link. The
// energy store and the link supervision get their turn after that, if the meter measures. Work
// comes in through a queue guarded by a mutex, and results go out as a snapshot that publish()
// swaps in atomically.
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
    {
        const std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
}

void Meter::request_stop() {
    {
        const std::lock_guard lock(jobs_mutex_);
        // Set under the mutex although run() reads it without: a waiter between its check and its
        // sleep would otherwise miss the notification.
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
    // Set before the link receives the hook, so that the first call already reports the right
    // tariff.
    tariff_in_force = tariff_now();
    link_.start_up(&tariff_hook);
    publish();
}

void Meter::run_jobs() {
    for (;;) {
        Job job;
        {
            const std::lock_guard lock(jobs_mutex_);
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs with the mutex released, so it may post further jobs; this loop runs those
        // too.
        job(*this);
        ++heartbeat_;
    }
}

void Meter::wait_for_jobs(std::chrono::milliseconds limit) {
    if (kernel_clock_is_virtual()) {
        msleep(static_cast<unsigned int>(limit.count()));
    } else {
        std::unique_lock lock(jobs_mutex_);
        jobs_cv_.wait_for(lock, limit, [this] { return !jobs_.empty() || stop_; });
    }
    run_jobs();
}

// One pass over the steps. A job between two steps may stop the meter or end the measuring, so
// both are checked before each step. A rotation left early is neither counted nor published.
void Meter::rotation() {
    // Looked up once per rotation, so a tariff change takes effect with the next one.
    tariff_in_force = tariff_now();
    const uint64_t start_ns = kernel_clock_ns();
    for (int step = 0; step < kSteps; ++step) {
        run_jobs();
        if (stop_ || !measuring())
            return;
        const bool stepped = link_.step(step);
        ++heartbeat_;
        if (!stepped)
            return;
    }
    ++rotations_.count;
    rotations_.last_duration_ms = static_cast<double>(kernel_clock_ns() - start_ns) / 1e6;
    link_.rotation_completed();
    publish();
    events_.rotation_completed(*snapshot());
}

void Meter::tick() {
    ++heartbeat_;
    if (measuring()) {
        rotation();
    } else {
        auto wait = settings_.idle_snapshot_interval;
        const bool lost = link_.lost();
        // A lost link shortens the wait: with an interval of 1000 ms and 300 ms left until the
        // retry, the wait is 300 ms.
        if (lost)
            wait = std::min(wait, link_.until_retry(monotonic_ms()));
        wait_for_jobs(wait);
        if (lost && !stop_)
            link_.retry_when_due(monotonic_ms());
        if (interval_passed(last_publish_ms_, monotonic_ms(), settings_.idle_snapshot_interval))
            publish();
    }
    // Asked again because the rotation or a job may have ended the measuring.
    if (!measuring())
        return;
    const uint64_t now = monotonic_ms();
    store_.save_when_due(now);
    link_.supervise_when_due(now);
}

void Meter::shut_down() {
    // Jobs still queued run first, and the link closes last, after the save.
    run_jobs();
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

void Meter::publish() {
    const uint8_t tariff = static_cast<uint8_t>(tariff_in_force.load());
    const SchedulerState scheduler{
        calibrating(), settings_.tariffs ? std::optional<uint8_t>(tariff) : std::nullopt,
        rotations_};
    // Stored before the listener is called, so a listener that fetches the snapshot finds the new
    // one.
    std::atomic_store(&snapshot_, snapshots_.build(link_, store_, scheduler, events_));
    last_publish_ms_ = monotonic_ms();
    if (listener_)
        listener_();
}

}  // namespace rn8209_service
