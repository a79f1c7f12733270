// datetime(): the reader, the modifiers and Unix-second formatting; SQLite's
// datetime() as the oracle on the subset both accept, and the deliberate
// differences stated as a table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "engine/eval/datetime.h"
#include "eval_test_util.h"

namespace qel::engine {
namespace {

using testing::eval_text;
using testing::render;

// An empty list goes to the entry point without modifiers, so {} and {""} are different calls.
// Text comes back in quotes and null as a bare NULL, which keeps the two apart in the tables.
std::string ours(const Value& value, const std::vector<std::string>& modifiers = {}) {
  return render(modifiers.empty() ? datetime_of_value(value) : datetime_with_modifiers(value, modifiers));
}

// Offsets are subtracted to reach UTC: 10:30 at +02:00 is 08:30. The step may cross a day, month
// or year, with the month's true length: 00:30 on 1 March at +01:00 becomes 29 February in 2024
// and 28 February in 2023. +99:99 counts as 99 hours and 99 minutes, or 4 days 4:39, which takes
// 2024-01-01 00:00 back to 2023-12-27 19:21.
TEST(DatetimeTest, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A day is checked against 1 to 31 and not against its month, so 2024-02-30 comes back as
  // written. Seconds are optional and a fraction is dropped, but an hour without minutes is
  // refused. An offset needs two or four digits, and a colon among them does not count: "+0:530"
  // is read as 05:30.
  const Case cases[] = {
      {"2024-01-15", "'2024-01-15 00:00:00'"},
      {" 2024-1-5 ", "'2024-01-05 00:00:00'"},
      {"+2024-01-15", "'2024-01-15 00:00:00'"},
      {"0-1-1", "'0000-01-01 00:00:00'"},
      {"99999-12-31", "'99999-12-31 00:00:00'"},
      {"2024-01-15T10:30", "'2024-01-15 10:30:00'"},
      {"2024-01-15t10:30", "'2024-01-15 10:30:00'"},
      {"2024-01-15 10:30:45.999", "'2024-01-15 10:30:45'"},
      {"2024-01-15T10:30:00Z", "'2024-01-15 10:30:00'"},
      {"2024-01-15T10:30:00z", "'2024-01-15 10:30:00'"},
      {"2024-01-15T10:30:00+02:00", "'2024-01-15 08:30:00'"},
      {"2024-01-15T10:30:00-0500", "'2024-01-15 15:30:00'"},
      {"2024-01-15T10:30-05", "'2024-01-15 15:30:00'"},
      {"2024-01-15T10:30:00+5", "NULL"},
      {"2024-01-15T10:30:00+123", "NULL"},
      {"2024-12-31T23:00:00-02:00", "'2025-01-01 01:00:00'"},
      {"2024-03-01T00:30:00+01:00", "'2024-02-29 23:30:00'"},
      {"2023-03-01T00:30:00+01:00", "'2023-02-28 23:30:00'"},
      {"2024-01-01T00:00:00+99:99", "'2023-12-27 19:21:00'"},  // offsets have no range limit
      {"2024-02-30", "'2024-02-30 00:00:00'"},
      {"2024-13-01", "NULL"},
      {"2024-00-10", "NULL"},
      {"2024-01-32", "NULL"},
      {"2024/01/15", "NULL"},
      {"20240115", "NULL"},
      {"2024-01-15 24:00", "NULL"},
      {"2024-01-15 10:60", "NULL"},
      {"2024-01-15 10:00:60", "NULL"},
      {"2024-01-15 10", "NULL"},
      {"2024-01-15  10:00", "NULL"},
      {"2024-01-15T10:00:00 +02:00", "NULL"},
      {"2024-01-15+05:00", "NULL"},
      {"", "NULL"},
      {" \u3000 ", "NULL"},
      {"\u30002024-01-15\u00A0", "'2024-01-15 00:00:00'"},   // Unicode white space is trimmed
      {"-5-01-01", "NULL"},                                  // a year sign other than "+" splits the date
      {"9223372036854775807-12-31T23:00:00-02:00", "NULL"},  // rollover past the year range
      {"9223372036854775807-12-31", "'9223372036854775807-12-31 00:00:00'"},
      {"9223372036854775808-01-01", "NULL"},
      {"2024-01-4294967296", "NULL"},
      // The common shapes' edges: fractions, Z, offsets, rollover below year 0 and past 9999.
      {"2024-01-15 10:30:45.", "'2024-01-15 10:30:45'"},
      {"2024-01-15 10:30:45.123Z", "'2024-01-15 10:30:45'"},
      {"2024-01-15T10:30:45.5+01:00", "'2024-01-15 09:30:45'"},
      {"2024-01-15 10:30:45.12a", "'2024-01-15 10:30:45'"},  // what follows the point is dropped
      {"2024-01-15 10:30.5", "'2024-01-15 10:30:00'"},
      {"2024-01-15Z", "'2024-01-15 00:00:00'"},
      {"2024-01-15T10:30:00+00:00", "'2024-01-15 10:30:00'"},
      {"2024-01-15T10:30:00+00:00Z", "NULL"},  // after a Z the offset is part of the time
      {"2024-01-15T10:30:00+05:30z", "NULL"},
      {"2024-01-15T10:30:00+05:3", "NULL"},
      {"2024-01-15T10:30:00+0:530", "'2024-01-15 05:00:00'"},  // its digits, not its shape, make an offset
      {"0000-01-01T00:30:00+01:00", "'-001-12-31 23:30:00'"},
      {"9999-12-31T23:30:00-01:00", "'10000-01-01 00:30:00'"},
      {"2024-01-00", "NULL"},
      {"2024-01-15T23:59:59", "'2024-01-15 23:59:59'"},
      {"2024-01-15T24:00:00", "NULL"},
  };
  // Years are padded to four characters with the sign included, hence '-001' for the year before
  // 0000. The largest int64 year is accepted as it stands, but an offset that would carry it one
  // year further gives NULL.
  for (const Case& c : cases) EXPECT_EQ(ours(Value::text(c.input)), c.expected) << c.input;
}

TEST(DatetimeTest, NumbersAndModifiers) {
  // A number is read as Unix seconds only under unixepoch; the calls without a modifier show that
  // it gives NULL otherwise.
  EXPECT_EQ(ours(Value::integer(0), {"unixepoch"}), "'1970-01-01 00:00:00'");
  EXPECT_EQ(ours(Value::integer(-1), {"unixepoch"}), "'1969-12-31 23:59:59'");
  EXPECT_EQ(ours(Value::real(1700000000.9), {"unixepoch"}), "'2023-11-14 22:13:20'");
  // -1.5 becomes -1, one second before the epoch; rounding down would give -2 and end in :58.
  EXPECT_EQ(ours(Value::real(-1.5), {"unixepoch"}), "'1969-12-31 23:59:59'");  // truncated toward zero
  EXPECT_EQ(ours(Value::real(std::nan("")), {"unixepoch"}), "'1970-01-01 00:00:00'");
  // A real beyond the int64 range is held at its end, so both sides format the same second.
  EXPECT_EQ(ours(Value::real(1e300), {"unixepoch"}), ours(Value::integer(INT64_MAX), {"unixepoch"}));
  // Modifiers are trimmed and matched without regard to case, and text that holds an integer
  // counts as a number.
  EXPECT_EQ(ours(Value::text("86400"), {" UnixEpoch "}), "'1970-01-02 00:00:00'");
  EXPECT_EQ(ours(Value::text(" +86400 "), {"unixepoch"}), "'1970-01-02 00:00:00'");
  EXPECT_EQ(ours(Value::integer(1700000000)), "NULL");
  EXPECT_EQ(ours(Value::real(2.5)), "NULL");
  // Text that reads as a date is still taken as a date, and unixepoch then changes nothing.
  EXPECT_EQ(ours(Value::text("2024-01-15"), {"unixepoch"}), "'2024-01-15 00:00:00'");
  // The offset is already applied by the reader, giving 08:00 in UTC. Neither utc nor localtime
  // moves the result again, so it does not depend on the machine's time zone.
  EXPECT_EQ(ours(Value::text("2024-01-15T10:00:00+02:00"), {"utc"}), "'2024-01-15 08:00:00'");
  EXPECT_EQ(ours(Value::text("2024-01-15T10:00:00+02:00"), {"localtime"}), "'2024-01-15 08:00:00'");
  EXPECT_EQ(ours(Value::integer(86400), {"unixepoch", "utc"}), "'1970-01-02 00:00:00'");
  // The order of modifiers does not matter here: utc may come before unixepoch.
  EXPECT_EQ(ours(Value::integer(86400), {"utc", "unixepoch"}), "'1970-01-02 00:00:00'");
  // One unknown modifier turns the whole result into NULL, and an empty or blank one counts as
  // unknown.
  EXPECT_EQ(ours(Value::text("2024-01-15"), {"+1 day"}), "NULL");
  EXPECT_EQ(ours(Value::text("2024-01-15"), {""}), "NULL");
  EXPECT_EQ(ours(Value::text("2024-01-15"), {"  "}), "NULL");
  EXPECT_EQ(ours(Value::blob({1}), {"unixepoch"}), "NULL");
  EXPECT_EQ(ours(Value()), "NULL");
  // A non-text modifier arrives as the empty text.
  EXPECT_EQ(eval_text("datetime('2024-01-15', 5)", RowContext()), "NULL");
  EXPECT_EQ(eval_text("datetime('2024-01-15 01:02:03')", RowContext()), "'2024-01-15 01:02:03'");
}

TEST(DatetimeTest, UnixSecondsAtTheEndsOfTheRange) {
  // Expected texts from NumPy's datetime64 (INT64_MIN is its NaT, so one second after it).
  EXPECT_EQ(format_unix_seconds(INT64_MIN), "-292277022657-01-27 08:29:52");
  // The ends of the int64 range must format without overflow on the way.
  EXPECT_EQ(format_unix_seconds(INT64_MAX), "292277026596-12-04 15:30:07");
  EXPECT_EQ(format_unix_seconds(-62167219200), "0000-01-01 00:00:00");
  // One second before year 0 needs division that rounds down: -62167219201 is day -719529 plus
  // 86399 seconds, which is 23:59:59. Cutting toward zero would leave day -719528 and a negative
  // time.
  EXPECT_EQ(format_unix_seconds(-62167219201), "-001-12-31 23:59:59");
  // 2000 is divisible by 400, so it keeps its leap day although it is a century year.
  EXPECT_EQ(format_unix_seconds(951782400), "2000-02-29 00:00:00");
  EXPECT_EQ(format_unix_seconds(253402300800), "10000-01-01 00:00:00");
}

// The reader takes a fast path for the common shapes; the general reader
// is its oracle on texts built near those shapes: every field one step
// inside and outside its range, each separator, fraction and offset form,
// and then single-character edits of each text.
TEST(DatetimeTest, CommonShapesReadAsTheGeneralReaderReadsThem) {
  // A fixed seed, so that a failing text comes up again on the next run.
  std::mt19937_64 rng(11);
  // Each field: its well-formed spellings, then after `good` of them the
  // others; a well-formed one is taken seven times in eight.
  struct Field {
    std::vector<const char*> options;
    // Must be above zero and below the number of options, because pick() takes a remainder by the
    // size of each part. Moving an entry across this boundary changes how often it is drawn.
    size_t good;
  };
  auto pick = [&](const Field& field) {
    const bool well_formed = rng() % 8 != 0;
    const size_t count = well_formed ? field.good : field.options.size() - field.good;
    // The well-formed spellings fill the front of the list and the others start at index good, so
    // the offset is 0 or good.
    return field.options[(well_formed ? 0 : field.good) + rng() % count];
  };
  const Field years{{"0000", "0001", "1999", "2024", "9999", "+202", "202", "20245"}, 5};
  const Field months{{"01", "02", "09", "12", "00", "13", "1", "x1"}, 4};
  const Field days{{"01", "28", "29", "31", "00", "32", "7", "1x"}, 4};
  const Field separators{{" ", "T", "t", "x", "  ", ""}, 3};
  const Field hours{{"00", "09", "23", "24", "7", "ab"}, 3};
  const Field minutes{{"00", "30", "59", "60", "5"}, 3};
  const Field seconds{{"", ":00", ":45", ":59", ":60", ":5", ":"}, 4};
  // The empty fraction is listed twice to make it twice as likely as each other well-formed one;
  // the suffixes do the same.
  const Field fractions{{"", "", ".", ".5", ".123456789", ".12a", ".-1", ".+1"}, 5};
  const Field suffixes{
      {"",   "",      "Z",      "z",    "+02:00",  "-05:30", "+0100", "-1200", "+05", "+99:99",  "+00:00", "-00:00",
       "+5", "+05:3", "+0:530", "+05Z", "+00:00Z", "Z ",     " ",     "+",     "-",   "+05:300", "T",      "\u3000"},
      12};
  const char edits[] = "0123456789:-+.TtZz x";
  size_t accepted = 0;
  size_t texts = 0;
  // Compares the optionals themselves, so the two readers must agree on refusals as well as on the
  // text they produce.
  auto check = [&](const std::string& input) {
    ++texts;
    const std::optional<std::string> fast = parse_datetime_text(input);
    const std::optional<std::string> general = read_datetime_general(input);
    EXPECT_EQ(fast, general) << '"' << input << '"';
    accepted += fast ? 1 : 0;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string input = std::string(pick(years)) + "-" + pick(months) + "-" + pick(days);
    // One text in four has no time, which puts the suffix straight after the date.
    if (rng() % 4 != 0) {
      input += pick(separators);
      input += std::string(pick(hours)) + ":" + pick(minutes) + pick(seconds) + pick(fractions);
    }
    input += pick(suffixes);
    check(input);
    std::string edited = input;
    // The position may be one past the end. An insertion then appends, while a replacement or
    // removal does nothing and the same text is checked again.
    const size_t at = rng() % (edited.size() + 1);
    switch (rng() % 3) {
      case 0:
        // The size of edits includes the closing NUL, which is taken off so that it is not drawn.
        if (at < edited.size()) edited[at] = edits[rng() % (sizeof edits - 1)];
        break;
      case 1:
        if (at < edited.size()) edited.erase(at, 1);
        break;
      default: edited.insert(at, 1, edits[rng() % (sizeof edits - 1)]); break;
    }
    check(edited);
  }
  // Both kinds of answer are well represented.
  EXPECT_GT(accepted, texts / 10) << texts;
  // Each of the 3000 rounds checks two texts, so accepted must lie strictly between 600 and 5400.
  // An edit to the field lists that made nearly all texts good or bad would fail here.
  EXPECT_LT(accepted, texts * 9 / 10) << texts;
}

// ---- SQLite as the oracle on the common subset ----

class SqliteDatetime {
 public:
  // An in-memory database is enough, since the queries only evaluate a function and read no table.
  SqliteDatetime() { sqlite3_open(":memory:", &db_); }
  ~SqliteDatetime() { sqlite3_close(db_); }
  std::string text(const std::string& input) { return run("SELECT datetime(?1)", &input, nullptr); }
  std::string unixepoch(int64_t seconds) { return run("SELECT datetime(?1, 'unixepoch')", nullptr, &seconds); }
  std::string now() { return run("SELECT datetime('now')", nullptr, nullptr); }

 private:
  // At most one of text and integer is passed, and a null pointer means there is nothing to bind.
  // The result is quoted as render() does it, so the two sides can be compared as strings.
  // Anything but a row with a value comes out as NULL.
  std::string run(const char* sql, const std::string* text, const int64_t* integer) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (text) sqlite3_bind_text(stmt, 1, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    if (integer) sqlite3_bind_int64(stmt, 1, *integer);
    std::string out = "NULL";
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      // Copied into a std::string before the statement is finalized, because SQLite's text pointer
      // is not valid after that.
      out = "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "'";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  sqlite3* db_ = nullptr;
};

// Meant for 0 to 99: 7 gives "07", while 10 and above are left as they are.
std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

TEST(DatetimeOracleTest, AgreesWithSqliteOnTheCommonSubset) {
  SqliteDatetime sqlite;
  std::mt19937_64 rng(7);
  // Both ends are included, so pick(0, 6) can reach each of the seven offsets.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1)); };
  const char* offsets[] = {"", "Z", "+02:00", "-05:30", "+0100", "-1200", "+14:00"};
  const char* separators[] = {" ", "T"};
  for (int round = 0; round < 4000; ++round) {
    // Starting at 1000 gives four digits without padding, which SQLite requires.
    const int year = pick(1000, 9999);
    const int month = pick(1, 12);
    // Within the month's length: SQLite normalises 02-30 to March, we do not.
    const int leap = (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0;
    // February follows the century rule: 2000 gets 29 days, 1900 gets 28. Rebuilt in each round
    // because it depends on the year.
    const int lengths[] = {31, 28 + leap, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::string input = std::to_string(year) + "-" + two(month) + "-" + two(pick(1, lengths[month - 1]));
    // 0 is a date alone, 1 adds hours and minutes, 2 adds seconds and 3 a fraction. Offsets are
    // added only when there is a time.
    const int shape = pick(0, 3);
    if (shape > 0) {
      input += separators[pick(0, 1)];
      input += two(pick(0, 23)) + ":" + two(pick(0, 59));
      if (shape >= 2) input += ":" + two(pick(0, 59));
      if (shape == 3) input += "." + std::to_string(pick(0, 999));
      input += offsets[pick(0, 6)];
    }
    // SQLite's range is years 0000..9999: skip what an offset pushes out of it.
    const std::string theirs = sqlite.text(input);
    if (theirs == "NULL") continue;
    EXPECT_EQ(ours(Value::text(input)), theirs) << input;
  }
  for (int round = 0; round < 2000; ++round) {
    // The remainder is taken while the value is unsigned, so it is never negative before the
    // shift. The shift puts the lowest value at the start of year 0000, and the highest stays
    // below year 10000, inside SQLite's range.
    const int64_t seconds = static_cast<int64_t>(rng() % 253402300800ULL) - 62167219200LL;
    EXPECT_EQ(ours(Value::integer(seconds), {"unixepoch"}), sqlite.unixepoch(seconds)) << seconds;
  }
}

TEST(DatetimeOracleTest, NowAgreesWithinASecond) {
  SqliteDatetime sqlite;
  for (const char* spelling : {"now", " NOW ", "Now"}) {
    const std::string theirs = sqlite.now();
    const std::string mine = ours(Value::text(spelling));
    // Our reading lies between two SQLite readings. If the clock turns after the first, say from
    // :01 to :02, ours says :02 and is compared with the second reading instead.
    if (mine != theirs) {
      // The second may have turned between the two reads.
      EXPECT_EQ(mine, sqlite.now()) << spelling;
    }
  }
}

TEST(DatetimeOracleTest, DeliberateDifferencesFromSqlite) {
  SqliteDatetime sqlite;
  struct Difference {
    const char* input;
    const char* ours;
    const char* why;
  };
  const Difference differences[] = {
      {"2024-1-5", "'2024-01-05 00:00:00'", "one-digit fields are read"},
      {"+2024-01-15", "'2024-01-15 00:00:00'", "a '+' before the year is read"},
      {"12345-01-01", "'12345-01-01 00:00:00'", "years beyond 9999"},
      {"2024-01-15T10:30-05", "'2024-01-15 15:30:00'", "a two-digit offset"},
      {"2024-01-15T10:00:00 +02:00", "NULL", "no blank before the offset"},
  };
  for (const Difference& d : differences) {
    EXPECT_EQ(ours(Value::text(d.input)), d.ours) << d.input << ": " << d.why;
    // Checks the other side of each row too: if the linked SQLite starts to give the same answer,
    // this fails and shows that the row no longer describes a difference.
    EXPECT_NE(sqlite.text(d.input), d.ours) << d.input << " no longer differs: " << d.why;
  }
}

}  // namespace
}  // namespace qel::engine
