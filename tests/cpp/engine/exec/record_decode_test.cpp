// The scans' decoder must answer exactly as the store's projected decoder on
// every input: sound records, and records with bytes flipped, cut or added.
#include <gtest/gtest.h>

#include <random>

#include "engine/record/record_decode.h"
#include "store/record_codec.h"

namespace qel::engine {
namespace {

store::Row random_row(std::mt19937_64& rng) {
  store::Row row;
  const size_t columns = rng() % 7;
  for (size_t i = 0; i < columns; ++i) {
    switch (rng() % 6) {
      case 0: row.emplace_back(); break;
      case 1: row.push_back(Value::integer(static_cast<int64_t>(rng()) >> (rng() % 64))); break;
      case 2: row.push_back(Value::real(static_cast<double>(rng() % 1000) / 7.0)); break;
      case 3: row.push_back(Value::text(std::string(rng() % 20, static_cast<char>('a' + rng() % 26)))); break;
      case 4: row.push_back(Value::text("\xC3\xA9t\xC3\xA9")); break;
      default: row.push_back(Value::blob(Blob(rng() % 10, static_cast<uint8_t>(rng())))); break;
    }
  }
  return row;
}

TEST(RecordDecodeTest, AgreesWithTheStoreDecoderOnDamagedRecords) {
  std::mt19937_64 rng(17);
  // Reused from record to record, as the scans reuse them: a Text slot
  // keeps its buffer, which must never show through.
  std::vector<Value> reused;
  std::vector<Value> reused_slots(5);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = store::encode_record(random_row(rng));
    switch (rng() % 4) {
      case 0: break;
      case 1:
        if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        break;
      case 2: bytes.resize(rng() % (bytes.size() + 1)); break;
      default: bytes.push_back(static_cast<uint8_t>(rng())); break;
    }
    std::vector<uint8_t> mask(rng() % 8);
    for (uint8_t& flag : mask) flag = static_cast<uint8_t>(rng() % 2);

    auto expected = store::decode_record_projected(bytes, 0, mask);
    auto got = decode_masked_into(bytes, mask, reused);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(expected)) << round;
    if (!expected) {
      EXPECT_EQ(got.error().display(), expected.error().display()) << round;
      continue;
    }
    // Compared as encoded bytes: a flipped byte may make a NaN, which != itself.
    ASSERT_EQ(store::encode_record(reused), store::encode_record(*expected)) << round;

    // Straight into slots (a reversed slot order), for four table columns.
    const std::vector<uint32_t> slot_of_column = {3, 2, 1, 0};
    std::vector<Value> slots(5, Value::integer(-1));
    ASSERT_TRUE(decode_masked_into_slots(bytes, mask, slot_of_column, slots));
    for (size_t column = 0; column < slot_of_column.size(); ++column) {
      const Value& slot = slots[slot_of_column[column]];
      const bool flagged = column < mask.size() && mask[column] != 0;
      if (!flagged) {
        EXPECT_EQ(slot, Value::integer(-1)) << "untouched";
      } else if (column < expected->size()) {
        EXPECT_EQ(store::encode_record({slot}), store::encode_record({(*expected)[column]}));
      } else {
        EXPECT_TRUE(slot.is_null());
      }
    }
    EXPECT_EQ(slots[4], Value::integer(-1));
    ASSERT_TRUE(decode_masked_into_slots(bytes, mask, slot_of_column, reused_slots));
    for (size_t column = 0; column < slot_of_column.size(); ++column) {
      if (column < mask.size() && mask[column] != 0) {
        EXPECT_EQ(store::encode_record({reused_slots[slot_of_column[column]]}),
                  store::encode_record({slots[slot_of_column[column]]}));
      }
    }
  }
}

}  // namespace
}  // namespace qel::engine
