/*
 * Splits a floating-point value into its shortest decimal digits and a point position, then lays
 * them out as text. std::to_chars supplies the digits in scientific form, which are parsed back
 * into DecimalDigits. The ryu form uses the plain layout for moderate exponents and writes
 * scientific notation itself otherwise.
 */
#include "types/number_text.hpp"

#include <charconv>
#include <cstdlib>

namespace qf::types {
namespace {

// Reads to_chars' scientific text ("-1.2345e+02") into digits and point.
DecimalDigits from_scientific(const char* first, const char* last) {
  DecimalDigits d;
  const char* p = first;
  if (p < last && *p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < last && *p != 'e'; ++p) {
    if (*p != '.' && d.count < static_cast<int>(sizeof d.digits)) d.digits[d.count++] = *p;
  }
  int exponent = 0;
  if (p < last) {
    ++p;
    if (p < last && *p == '+') ++p;
    std::from_chars(p, last, exponent);
  }
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  // Scientific text has one digit before the point: "1.2345e+02" gives digits 12345 and point 3,
  // meaning 123.45.
  d.point = exponent + 1;
  return d;
}

template <class T>
DecimalDigits shortest(T value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return from_scientific(buf, res.ptr);
}

void append_zeros(int n, std::string& out) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

}  // namespace

DecimalDigits shortest_digits(double value) { return shortest(value); }
DecimalDigits shortest_digits(float value) { return shortest(value); }

void append_plain_form(const DecimalDigits& d, std::string& out) {
  if (d.negative) out.push_back('-');
  if (d.point <= 0) {
    out.append("0.");
    // 1.5e-7 has point -6, so six zeros precede "15": 0.00000015.
    append_zeros(-d.point, out);
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (d.point >= d.count) {
    // Digits "1" with point 3 become "100.0"; zero has point 1 and gives "0.0".
    out.append(d.digits, static_cast<std::size_t>(d.count));
    append_zeros(d.point - d.count, out);
    out.append(".0");
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits + d.point, static_cast<std::size_t>(d.count - d.point));
  }
}

void append_ryu_form(const DecimalDigits& d, std::string& out) {
  const int exponent = d.point - 1;
  // 1e20 is still written out in full, while 1e21 goes on to the scientific form.
  if (exponent >= -5 && exponent < 21) {
    append_plain_form(d, out);
    return;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, exponent);
  out.append(buf, res.ptr);
}

}  // namespace qf::types
