// The flash record store against a model of what it must keep: after a save that reports
// success the query's newest is that record and a fresh load returns it with its serial; after
// a power cut in a save the load returns the record before or the one in flight; no load or
// query hands out data that was never saved. The area (3 sectors, 256 slots of 32 bytes) may
// start with one record of any serial, so saves run past 0xFFFFFFFF, and with damaged map cells.
//
// Input (missing bytes read as 0):
//   byte 0      bit 0: no checksum function
//   bytes 1-4   serial of a record laid into the area first (little-endian); 0: a blank area
//   byte 5      its slot
//   byte 6      damaged map cells (0 to 3), then their slots, one byte each
//   then 2 bytes per operation: kind (value % 4: save, reload, query, save with a power cut)
//   and its argument (the query's x; the cut's operation count, % 16)
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "module/rn8209_platform_hooks.h"
#include "pu/pu_ndb.h"
#include "pu/pu_util.h"

namespace {

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kSectors = 3;
constexpr uint32_t kLength = 20;  // records of 32 bytes, 128 per sector
constexpr uint32_t kRecordSize = kLength + 12;

using Data = std::array<uint8_t, kLength>;

// A NOR flash with the simulator's rules and a power that can go after a number of operations.
struct Flash {
    std::array<uint8_t, kSectors * kSectorSize> memory{};
    long budget = -1;  // operations until the power goes; -1: it stays
    bool cut = false;  // the power went during the last operation batch
};
Flash flash;

bool powered() {
    if (flash.budget == 0) {
        flash.cut = true;
        return false;
    }
    if (flash.budget > 0)
        --flash.budget;
    return true;
}

bool inside(uint32_t addr, uint32_t len) {
    return addr < flash.memory.size() && len <= flash.memory.size() - addr;
}

int32_t read_hook(uint32_t addr, uint8_t *buf, uint32_t len) {
    if (!inside(addr, len))
        std::abort();  // the store never reads outside its area
    if (!powered())
        return -1;
    std::memcpy(buf, flash.memory.data() + addr, len);
    return 0;
}

int32_t write_hook(uint32_t addr, const uint8_t *buf, uint32_t len) {
    if (!inside(addr, len))
        std::abort();
    if (!powered())
        return -1;
    for (uint32_t i = 0; i < len; ++i) {
        if ((buf[i] & ~flash.memory[addr + i]) != 0)
            return -1;
    }
    std::memcpy(flash.memory.data() + addr, buf, len);
    return 0;
}

int32_t erase_hook(uint32_t addr) {
    if (!inside(addr, 1))
        std::abort();
    if (!powered())
        return -1;
    std::memset(flash.memory.data() + addr / kSectorSize * kSectorSize, 0xFF, kSectorSize);
    return 0;
}

struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
};

// The data of the n-th record written; unique, so that every answer names its record.
Data data_of(uint32_t n) {
    Data d{};
    pu_put_le32(d.data(), n);
    for (uint32_t i = 4; i < kLength; ++i)
        d[i] = static_cast<uint8_t>(n * 7 + i);
    return d;
}

uint32_t number_of(const Data &d) {
    return pu_get_le32(d.data());
}

[[noreturn]] void violated(const char *what, uint32_t n) {
    std::fprintf(stderr, "record store model: %s (record %u)\n", what, n);
    std::abort();
}

class Run {
  public:
    explicit Run(bool with_crc) : with_crc_(with_crc) {}
    ~Run() { pu_ndb_release(&ndb_); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    void lay(uint32_t serial, uint32_t slot) {
        const uint32_t n = next_++;
        std::array<uint8_t, kRecordSize> r{};
        pu_put_le32(r.data(), PU_NDB_MAGIC);
        pu_put_le32(r.data() + 4, serial);
        const Data d = data_of(n);
        std::memcpy(r.data() + 8, d.data(), kLength);
        const uint32_t check = with_crc_ ? kernel_crc_cb(r.data(), 8 + kLength) : 0xFFFFFFFFU;
        pu_put_le32(r.data() + 8 + kLength, check);
        const uint32_t address = kSectorSize * (1 + slot / 128) + kRecordSize * (slot % 128);
        std::memcpy(flash.memory.data() + address, r.data(), r.size());
        flash.memory[slot / 8] &= static_cast<uint8_t>(~(0x80U >> (slot % 8)));
        written_.insert(n);
        newest_ = n;
        serial_ = serial;
    }

    // A fresh store loads the area: the model's newest, or after a cut or failed save the record in
    // flight, which the model then takes as the newest.
    void reload() {
        pu_ndb_release(&ndb_);
        ndb_ = pu_ndb_t{};
        ndb_.sector_size = kSectorSize;
        ndb_.sector_count = kSectors;
        ndb_.base_address = 0;
        ndb_.read_hook = &read_hook;
        ndb_.write_hook = &write_hook;
        ndb_.erase_hook = &erase_hook;
        ndb_.crc_hook = with_crc_ ? &kernel_crc_cb : nullptr;
        Data untouched{};
        untouched.fill(0xEE);
        Data d = untouched;
        const int loaded = pu_ndb_load_data(&ndb_, d.data(), kLength);
        if (d == untouched) {  // no record: only right when none was ever completed
            if (newest_ != kNone)
                violated("the load lost the newest record", newest_);
            if (loaded == 1 && pu_ndb_get_total_serial(&ndb_) != 0)
                violated("an empty load with a serial", 0);
            in_flight_ = kNone;
            return;
        }
        if (loaded != 1)
            violated("a load that copied data reported failure", 0);
        const uint32_t n = number_of(d);
        if (d != data_of(n) || written_.count(n) == 0)
            violated("the load returned data never saved", n);
        if (n == newest_ && pu_ndb_get_total_serial(&ndb_) != serial_)
            violated("the load returned the newest record with another serial", n);
        if (n != newest_) {
            if (n != in_flight_)
                violated("the load returned neither the newest record nor the one in flight", n);
            newest_ = n;
            serial_ = pu_ndb_get_total_serial(&ndb_);
        }
        in_flight_ = kNone;
    }

    void save(long cut_after) {
        const uint32_t n = next_++;
        written_.insert(n);
        flash.budget = cut_after;
        flash.cut = false;
        const Data d = data_of(n);
        const int saved = pu_ndb_save_data(&ndb_, d.data(), kLength);
        flash.budget = -1;
        if (saved == 1 && !flash.cut) {
            newest_ = n;
            serial_ = pu_ndb_get_total_serial(&ndb_);
            Data q{};
            if (pu_ndb_get_last_x_data(&ndb_, 0, q.data(), kLength) != PU_NDB_QUERY_OK || q != d)
                violated("the query's newest right after a save is another record", n);
            reload();
        } else {
            in_flight_ = n;  // it may have landed whole
            reload();
        }
    }

    void query(uint32_t x) {
        Data q{};
        if (pu_ndb_get_last_x_data(&ndb_, x, q.data(), kLength) != PU_NDB_QUERY_OK)
            return;
        const uint32_t n = number_of(q);
        if (q != data_of(n) || written_.count(n) == 0)
            violated("a query returned data never saved", n);
    }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    bool with_crc_;
    pu_ndb_t ndb_{};
    uint32_t next_ = 0;
    uint32_t newest_ = kNone;
    uint32_t in_flight_ = kNone;
    uint32_t serial_ = 0;
    std::set<uint32_t> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input in{data, size};
    flash.memory.fill(0xFF);
    flash.budget = -1;
    Run run((in.at(0) & 0x01) == 0);
    const uint32_t serial =
        in.at(1) | uint32_t{in.at(2)} << 8 | uint32_t{in.at(3)} << 16 | uint32_t{in.at(4)} << 24;
    if (serial != 0)
        run.lay(serial, in.at(5));
    const size_t damaged = in.at(6) % 4;
    for (size_t i = 0; i < damaged; ++i) {
        const uint8_t slot = in.at(7 + i);
        flash.memory[slot / 8] &= static_cast<uint8_t>(~(0x80U >> (slot % 8)));
    }
    run.reload();
    for (size_t at = 7 + damaged; at + 2 <= size; at += 2) {
        const uint8_t arg = in.at(at + 1);
        switch (in.at(at) % 4) {
            case 0:
                run.save(-1);
                break;
            case 1:
                run.reload();
                break;
            case 2:
                run.query(arg);
                break;
            default:
                run.save(arg % 16);
                break;
        }
    }
    return 0;
}
