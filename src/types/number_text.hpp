#pragma once
// Decimal digits of a floating-point value and the two textual forms built
// from them: ryu's (what serde_json writes) and the plain expansion Rust's
// Display prints (what serde shows in "floating point `...`").

#include <string>

namespace qf::types {

struct DecimalDigits {
  bool negative = false;
  char digits[24] = {};
  int count = 0;  // significant digits, no leading or trailing zeros (at least "0")
  int point = 0;  // position of the decimal point counted from the first digit
};

// Shortest digits that read back to the same value (finite values only).
DecimalDigits shortest_digits(double value);
DecimalDigits shortest_digits(float value);

// "100.0", "0.0001", "1e21", "1.5e-7", "-0.0".
void append_ryu_form(const DecimalDigits& d, std::string& out);
// "100000000000000000000.0", "0.0000001", "1.5".
void append_plain_form(const DecimalDigits& d, std::string& out);

}  // namespace qf::types
