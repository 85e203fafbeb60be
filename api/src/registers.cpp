// A register row's JSON form.
#include "api/registers.h"

#include "api/src/object_reader.h"

namespace rn8209_api {

namespace {

// Turns a RegisterRow into a JSON object and back, with the access flag spelled as one of these
// two words, and hands over a parsed row only when every check has passed.
constexpr std::string_view kReadOnly = "ro";
constexpr std::string_view kReadWrite = "rw";

}  // namespace

void to_json(Json &j, const RegisterRow &row) {
    j = Json{{"name", row.name},
             {"address", row.address},
             {"width", row.width},
             {"access", row.writable ? kReadWrite : kReadOnly},
             {"write_protected", row.write_protected},
             {"value", row.value ? Json(*row.value) : Json(nullptr)}};
}

void from_json(const Json &j, Parsed<RegisterRow> &out) {
    ObjectReader r(j, {}, &out.error);
    RegisterRow row;
    r.text("name", &row.name);
    r.whole("address", &row.address);
    r.whole("width", &row.width);
    // The range must be settled before the value check below, which shifts by this width.
    if (r.ok() && (row.width < 1 || row.width > kLongestRegister))
        r.fail("width", "must be 1 to " + std::to_string(kLongestRegister) + " bytes");
    std::string access;
    r.text("access", &access);
    if (r.ok() && access != kReadOnly && access != kReadWrite)
        r.fail("access", "must be \"ro\" or \"rw\"");
    row.writable = access == kReadWrite;
    r.boolean("write_protected", &row.write_protected);
    r.whole_or_null("value", &row.value);
    // A value fits when nothing is left above its width: with width 2, 65535 >> 16 is 0 and
    // passes, 65536 >> 16 is 1 and fails. At kLongestRegister the shift is skipped.
    if (r.ok() && row.value && row.width < kLongestRegister && *row.value >> (8 * row.width) != 0)
        r.fail("value", "does not fit the register's " + std::to_string(row.width) + " bytes");
    if (r.ok())
        out.value = std::move(row);
}

}  // namespace rn8209_api
