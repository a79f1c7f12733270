// Type affinity: how a declared column type reduces to one of five affinity
// names, and how a value is converted to a column's affinity before it is
// stored.
//
// The five names are "INTEGER", "REAL", "BLOB", "NUMERIC" and "TEXT". The
// catalog keeps a column's affinity name as its type, and every stored value
// of the column went through apply_affinity, so the rules below decide what
// existing stores hold: they must not drift.
//
// Pure functions; any number of threads may call them at once.
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace qel::engine {

// The affinity name of a declared type: the ASCII upper-case copy is matched
// against a fixed table of 16 type words, first exactly, then by the first
// word (in table order) it contains; "TEXT" when nothing matches. So "bigint"
// gives "INTEGER", "datetime2" "NUMERIC", "CHARBLOB" "BLOB", "" "TEXT".
std::string canonical_type(std::string_view declared_type);

// Converts a value for a column of the given affinity. NULL and Blob values,
// and every value under "BLOB" or an unknown affinity name, are returned
// unchanged. Texts convert only when they read strictly as numbers
// (number_text.h: sign and "+" allowed, inf/infinity/nan words, overflow to
// infinity); reals become integers only when finite and integral, saturating.
Value apply_affinity(Value value, std::string_view affinity);

// The text of a float as stored in TEXT columns and shown by expressions:
// NaN gives "0.0", infinities "Inf" and "-Inf"; otherwise the shortest decimal
// that reads back as the same float, positional (never an exponent), with
// ".0" appended when it has no point: 2.0 -> "2.0", 1e21 ->
// "1000000000000000000000.0", -0.0 -> "-0.0".
std::string format_real(double value);

}  // namespace qel::engine
