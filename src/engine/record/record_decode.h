// The scans' record decoder: store::decode_record_projected's result and
// errors, without a fresh row vector per record.
//
// A scan decodes a million records; allocating the row of each one costs as
// much as decoding it. This decoder fills a vector the scan reuses. Its fast
// path accepts only records that are plainly sound (header inside the
// buffer, every serial type known, every body inside the buffer); anything
// else is handed to store::decode_record_projected, whose answer (values or
// error) is then the answer, so the two can never disagree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "store/store_error.h"

namespace qel::engine {

// `values` becomes one value per stored column; positions whose mask flag is
// false (or past the mask) are NULL without being decoded. The vector is
// meant to be reused from record to record (its slots are overwritten).
Result<void, store::StoreError> decode_masked_into(std::span<const uint8_t> payload, std::span<const uint8_t> mask,
                                                   std::vector<Value>& values);

// Decodes straight into a row's value slots: flagged column j below
// slot_of_column.size() goes to slots[slot_of_column[j]], flagged columns
// the record does not store become NULL, stored columns past the list are
// dropped, and the slots of unflagged columns are not touched. On failure
// the flagged slots hold a part of the record. REQUIRES: the slots named are
// distinct and within `slots`.
Result<void, store::StoreError> decode_masked_into_slots(std::span<const uint8_t> payload,
                                                         std::span<const uint8_t> mask,
                                                         std::span<const uint32_t> slot_of_column,
                                                         std::vector<Value>& slots);

// decode_masked_into_slots for a record that must be sound as a whole: the
// unflagged columns are not decoded but checked, so the call fails exactly
// when store::decode_record of the record would, with its error, whatever
// the mask. REQUIRES: as decode_masked_into_slots.
Result<void, store::StoreError> decode_checked_into_slots(std::span<const uint8_t> payload,
                                                          std::span<const uint8_t> mask,
                                                          std::span<const uint32_t> slot_of_column,
                                                          std::vector<Value>& slots);

}  // namespace qel::engine
