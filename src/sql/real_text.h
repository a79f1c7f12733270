// Decimal text of 64-bit floats as SQL shows them.
#pragma once

#include <string>

namespace qel::sql {

// The shortest decimal that reads back as the same float, written out in
// positional notation (never an exponent) and without a fractional part when
// the value is integral: 1.0 -> "1", 1.5 -> "1.5", 1e20 ->
// "100000000000000000000", 1e-7 -> "0.0000001". Infinities give "inf" and
// "-inf", NaN gives "NaN"; the SQL lexer never produces those, but a bound or
// computed value may.
std::string shortest_real_text(double value);

}  // namespace qel::sql
