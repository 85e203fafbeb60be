// Reading the members of a JSON object into a record without ever throwing: each read checks the
// member's type before taking it, and the first fault is kept with its key path (later reads do
// nothing).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"
#include "api/snapshot.h"

namespace rn8209_api {

class ObjectReader {
  public:
    // Reads VALUE, found at PATH, into *ERROR's record; a VALUE that is not an object is the fault.
    ObjectReader(const Json &value, std::string path, ReadError *error)
        : value_(value), path_(std::move(path)), error_(error) {
        if (!value_.is_object())
            fail({}, "must be an object");
    }

    bool ok() const { return error_->problem.empty(); }

    // Records the fault at KEY (the object itself for an empty KEY), unless one came first.
    void fail(std::string_view key, std::string problem) {
        if (ok())
            *error_ = {key_path(path_, key), std::move(problem)};
    }

    // The member KEY; a fault when it is missing.
    const Json *take(std::string_view key) {
        if (!ok())
            return nullptr;
        const Json *found = member(value_, key);
        if (found == nullptr)
            fail(key, "missing");
        return found;
    }

    // The member object KEY, read on the same record.
    ObjectReader object(std::string_view key) {
        const Json *found = take(key);
        // A missing member is the fault already; the reader of it then reads nothing.
        return ObjectReader(found != nullptr ? *found : value_, key_path(path_, key), error_);
    }

    // The member KEY as an array of exactly COUNT elements; nullptr, with the fault, otherwise.
    const Json *array(std::string_view key, size_t count) {
        const Json *found = take(key);
        if (found != nullptr && !(found->is_array() && found->size() == count)) {
            fail(key, "must be an array of " + std::to_string(count));
            return nullptr;
        }
        return found;
    }

    // Element INDEX of ARRAY, the member KEY (from array()), read as an object on the same record.
    ObjectReader element(std::string_view key, const Json &array, size_t index) {
        return ObjectReader(array[index], key_path(path_, index_path(key, index)), error_);
    }

    // A whole number from 0 to the largest T.
    template <typename T>
    void whole(std::string_view key, T *out) {
        if (const Json *v = take(key))
            take_whole(key, *v, out);
    }
    template <typename T>
    void whole_or_null(std::string_view key, std::optional<T> *out) {
        const Json *v = take(key);
        if (v == nullptr || v->is_null()) {
            *out = std::nullopt;
            return;
        }
        T value{};
        if (take_whole(key, *v, &value))
            *out = value;
    }

    void number(std::string_view key, double *out) {
        if (const Json *v = take(key)) {
            if (v->is_number())
                *out = v->get<double>();
            else
                fail(key, "must be a number");
        }
    }
    void number_or_null(std::string_view key, std::optional<double> *out) {
        *out = std::nullopt;
        if (const Json *v = take(key)) {
            if (v->is_number())
                *out = v->get<double>();
            else if (!v->is_null())
                fail(key, "must be a number or null");
        }
    }

    void boolean(std::string_view key, bool *out) {
        if (const Json *v = take(key)) {
            if (v->is_boolean())
                *out = v->get<bool>();
            else
                fail(key, "must be true or false");
        }
    }
    void boolean_or_null(std::string_view key, std::optional<bool> *out) {
        *out = std::nullopt;
        if (const Json *v = take(key)) {
            if (v->is_boolean())
                *out = v->get<bool>();
            else if (!v->is_null())
                fail(key, "must be true, false or null");
        }
    }

    void text(std::string_view key, std::string *out) {
        if (const Json *v = take(key)) {
            if (v->is_string())
                *out = v->get_ref<const std::string &>();
            else
                fail(key, "must be a string");
        }
    }

    // An ISO 8601 UTC time, as the daemon writes times, in milliseconds since the epoch.
    void time(std::string_view key, int64_t *out) {
        if (const Json *v = take(key))
            take_time(key, *v, out);
    }
    void time_or_null(std::string_view key, std::optional<int64_t> *out) {
        *out = std::nullopt;
        const Json *v = take(key);
        int64_t ms = 0;
        if (v != nullptr && !v->is_null() && take_time(key, *v, &ms))
            *out = ms;
    }

  private:
    bool take_time(std::string_view key, const Json &v, int64_t *out) {
        const std::optional<int64_t> ms =
            v.is_string() ? parse_iso_time(v.get_ref<const std::string &>()) : std::nullopt;
        if (ms)
            *out = *ms;
        else
            fail(key, "must be an ISO 8601 UTC time (\"2026-12-21T10:15:30.250Z\")");
        return ms.has_value();
    }

    template <typename T>
    bool take_whole(std::string_view key, const Json &v, T *out) {
        const bool whole =
            v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
        if (whole && v.get<uint64_t>() <= std::numeric_limits<T>::max()) {
            *out = static_cast<T>(v.get<uint64_t>());
            return true;
        }
        fail(key, "must be a whole number from 0 to " +
                      std::to_string(static_cast<uint64_t>(std::numeric_limits<T>::max())));
        return false;
    }

    const Json &value_;
    std::string path_;
    ReadError *error_;
};

}  // namespace rn8209_api
