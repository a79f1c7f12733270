#include "engine/index/sidecar_codec.h"

#include <cbor.h>

#include "absl/container/flat_hash_set.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "store/page_format.h"

namespace qel::engine {

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t size = text.size();
  size_t at = 0;
  while (at < size) {
    // ASCII, the common case, eight bytes at a time.
    if (size - at >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        at += 8;
        continue;
      }
    }
    uint8_t lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t extra;
    uint32_t min_code;
    uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, min_code = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min_code = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min_code = 0x10000, code = lead & 0x07;
    } else {
      return false;
    }
    if (size - at <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t next = bytes[at + k];
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min_code || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    at += extra + 1;
  }
  return true;
}

namespace {

// A narrower IEEE-754 format: half (5, 10) or single (8, 23).
template <int kExpBits, int kManBits>
struct NarrowFloat {
  static constexpr int kBias = (1 << (kExpBits - 1)) - 1;
  static constexpr uint64_t kExpMax = (uint64_t{1} << kExpBits) - 1;
  static constexpr int kShift = 52 - kManBits;

  // To double, bit-exact for NaN payloads too.
  static uint64_t to_double_bits(uint64_t narrow) {
    uint64_t sign = (narrow >> (kExpBits + kManBits)) << 63;
    uint64_t exponent = (narrow >> kManBits) & kExpMax;
    uint64_t mantissa = narrow & ((uint64_t{1} << kManBits) - 1);
    if (exponent == kExpMax) return sign | (0x7FFull << 52) | (mantissa << kShift);
    if (exponent == 0) {
      if (mantissa == 0) return sign;
      int shift = 0;  // subnormal: normalise
      while ((mantissa & (uint64_t{1} << kManBits)) == 0) {
        mantissa <<= 1;
        ++shift;
      }
      mantissa &= (uint64_t{1} << kManBits) - 1;
      return sign | (static_cast<uint64_t>(1 - kBias - shift + 1023) << 52) | (mantissa << kShift);
    }
    return sign | (static_cast<uint64_t>(static_cast<int>(exponent) - kBias + 1023) << 52) | (mantissa << kShift);
  }

  // The narrow pattern that reads back as exactly `bits`, if any. The
  // candidate is built by truncating; the round trip decides, so no
  // rounding rule is needed.
  static std::optional<uint64_t> exact(uint64_t bits) {
    uint64_t sign = (bits >> 63) << (kExpBits + kManBits);
    int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    uint64_t candidate;
    if (exponent == 0x7FF) {
      candidate = sign | (kExpMax << kManBits) | (mantissa >> kShift);
    } else if (exponent == 0) {
      candidate = sign;  // only a signed zero survives
    } else {
      int unbiased = exponent - 1023;
      if (unbiased > kBias) return std::nullopt;
      if (unbiased >= 1 - kBias) {
        candidate = sign | (static_cast<uint64_t>(unbiased + kBias) << kManBits) | (mantissa >> kShift);
      } else if (unbiased >= 1 - kBias - kManBits) {
        candidate = sign | ((mantissa | (uint64_t{1} << 52)) >> (kShift + (1 - kBias - unbiased)));
      } else {
        return std::nullopt;
      }
    }
    if (to_double_bits(candidate) != bits) return std::nullopt;
    return candidate;
  }
};
using Half = NarrowFloat<5, 10>;
using Single = NarrowFloat<8, 23>;

// ---------------------------------------------------------------- writer

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void uint(uint64_t value) { head(cbor_encode_uint, value); }
  void sint(int64_t value) {
    if (value >= 0) {
      uint(static_cast<uint64_t>(value));
    } else {
      head(cbor_encode_negint, static_cast<uint64_t>(-1 - value));
    }
  }
  void array(size_t count) { head(cbor_encode_array_start, count); }
  void map(size_t count) { head(cbor_encode_map_start, count); }
  void boolean(bool value) { out_.push_back(value ? 0xF5 : 0xF4); }
  bool text(std::string_view value) {
    if (!is_valid_utf8(value)) return false;
    head(cbor_encode_string_start, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
    return true;
  }
  void key(std::string_view name) { text(name); }  // names are ASCII constants

  void float64(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    if (std::optional<uint64_t> half = Half::exact(bits)) {
      out_.push_back(0xF9);
      put_be(*half, 2);
      return;
    }
    if (std::optional<uint64_t> single = Single::exact(bits)) {
      out_.push_back(0xFA);
      put_be(*single, 4);
      return;
    }
    out_.push_back(0xFB);
    put_be(bits, 8);
  }

 private:
  template <class Encode, class Arg>
  void head(Encode encode, Arg arg) {
    std::array<unsigned char, 9> buffer{};
    size_t written = encode(arg, buffer.data(), buffer.size());
    out_.insert(out_.end(), buffer.begin(), buffer.begin() + written);
  }
  void put_be(uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(value >> shift));
  }
  std::vector<uint8_t>& out_;
};

bool write_texts(Writer& writer, const std::vector<std::string>& texts) {
  writer.array(texts.size());
  for (const std::string& text : texts) {
    if (!writer.text(text)) return false;
  }
  return true;
}

void write_rowids(Writer& writer, const std::vector<int64_t>& rowids) {
  writer.array(rowids.size());
  for (int64_t rowid : rowids) writer.sint(rowid);
}

bool write_sort_key(Writer& writer, const OrderedKey& key) {
  writer.array(2);
  writer.uint(key.cls);
  const auto& repr = key.key.repr;
  if (std::holds_alternative<SortKey::Null>(repr)) return writer.text("Null");
  writer.map(1);
  if (const auto* number = std::get_if<SortKey::Int>(&repr)) {
    writer.key("Int");
    writer.sint(*number);
  } else if (const auto* real = std::get_if<SortKey::Float>(&repr)) {
    writer.key("Float");
    writer.float64(*real);
  } else if (const auto* text = std::get_if<SortKey::Text>(&repr)) {
    writer.key("Text");
    return writer.text(*text);
  } else {
    const auto& blob = std::get<SortKey::BlobBytes>(repr);
    writer.key("Blob");
    writer.array(blob.size());
    for (uint8_t byte : blob) writer.uint(byte);
  }
  return true;
}

const std::string kInvalidText = "text is not valid UTF-8";

constexpr char kHexDigits[] = "0123456789abcdef";

std::string store_id_hex(const store::StoreId& id) {
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t byte : id) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
  return out;
}

constexpr char kTrailerText[8] = {'M', 'O', 'R', 'V', 'A', 'c', 'i', 'x'};

}  // namespace

Result<void, std::string> encode_persisted_table_index(const PersistedTableIndex& entry, std::vector<uint8_t>& out) {
  Writer writer(out);
  writer.map(9);
  writer.key("table");
  if (!writer.text(entry.table)) return Err(kInvalidText);
  writer.key("columns");
  if (!write_texts(writer, entry.columns)) return Err(kInvalidText);
  writer.key("generation");
  writer.sint(entry.generation);
  writer.key("tag");
  writer.uint(entry.tag);
  writer.key("row_count");
  writer.uint(entry.row_count);
  writer.key("store");
  writer.map(3);
  writer.key("id");
  (void)writer.text(store_id_hex(entry.store.id));  // ASCII
  writer.key("device");
  writer.uint(entry.store.device);
  writer.key("inode");
  writer.uint(entry.store.inode);

  writer.key("index");
  writer.map(3);
  writer.key("columns");
  if (!write_texts(writer, entry.index.columns)) return Err(kInvalidText);
  writer.key("map");
  const ColumnIndexMap& column_map = *entry.index.map;
  writer.map(column_map.size());
  for (const auto& [key, rowids] : column_map) {
    writer.array(2);
    if (!writer.text(key.first) || !writer.text(key.second)) return Err(kInvalidText);
    write_rowids(writer, rowids);
  }
  writer.key("built");
  writer.boolean(entry.index.built);

  writer.key("id_index");
  writer.map(2);
  writer.key("map");
  const IdIndexMap& id_map = *entry.id_index.map;
  writer.map(id_map.size());
  for (const auto& [id, rowid] : id_map) {
    if (!writer.text(id)) return Err(kInvalidText);
    writer.sint(rowid);
  }
  writer.key("built");
  writer.boolean(entry.id_index.built);

  writer.key("ordered_index");
  writer.map(3);
  writer.key("column");
  if (!writer.text(entry.ordered_index.column)) return Err(kInvalidText);
  writer.key("map");
  writer.map(entry.ordered_index.map->size());
  for (const auto& [key, rowids] : *entry.ordered_index.map) {
    if (!write_sort_key(writer, key)) return Err(kInvalidText);
    write_rowids(writer, rowids);
  }
  writer.key("built");
  writer.boolean(entry.ordered_index.built);
  return {};
}

Result<std::vector<uint8_t>, std::string> encode_persisted_col_indexes(const PersistedColIndexes& file) {
  std::vector<uint8_t> out;
  Writer writer(out);
  writer.map(2);
  writer.key("format_version");
  writer.uint(file.format_version);
  writer.key("tables");
  writer.array(file.tables.size());
  for (const PersistedTableIndex& entry : file.tables) {
    auto encoded = encode_persisted_table_index(entry, out);
    if (!encoded) return Err(encoded.error());
  }
  return out;
}

// ---------------------------------------------------------------- reader

namespace {

constexpr size_t kMaxNameBytes = 4096;
constexpr int kMaxDepth = 256;
constexpr size_t kReserveBytes = size_t{1} << 20;

enum class TokenKind : uint8_t {
  UInt,
  NegInt,
  Bytes,
  Text,
  BytesIndef,
  TextIndef,
  Array,
  ArrayIndef,
  Map,
  MapIndef,
  Tag,
  Float,
  Bool,
  Simple,
  Break,
};

struct Token {
  TokenKind kind = TokenKind::Simple;
  uint64_t number = 0;  // integer argument, length, or float bits
  const uint8_t* data = nullptr;
  bool flag = false;
};

class DecodeError {};

// libcbor's streaming decoder cuts one head (and a definite string's bytes)
// per call; these callbacks turn it into a Token.
void on_uint8(void* t, uint8_t v) { *static_cast<Token*>(t) = {TokenKind::UInt, v}; }
void on_uint16(void* t, uint16_t v) { *static_cast<Token*>(t) = {TokenKind::UInt, v}; }
void on_uint32(void* t, uint32_t v) { *static_cast<Token*>(t) = {TokenKind::UInt, v}; }
void on_uint64(void* t, uint64_t v) { *static_cast<Token*>(t) = {TokenKind::UInt, v}; }
void on_neg8(void* t, uint8_t v) { *static_cast<Token*>(t) = {TokenKind::NegInt, v}; }
void on_neg16(void* t, uint16_t v) { *static_cast<Token*>(t) = {TokenKind::NegInt, v}; }
void on_neg32(void* t, uint32_t v) { *static_cast<Token*>(t) = {TokenKind::NegInt, v}; }
void on_neg64(void* t, uint64_t v) { *static_cast<Token*>(t) = {TokenKind::NegInt, v}; }
void on_bytes(void* t, cbor_data d, size_t n) { *static_cast<Token*>(t) = {TokenKind::Bytes, n, d}; }
void on_bytes_indef(void* t) { *static_cast<Token*>(t) = {TokenKind::BytesIndef}; }
void on_text(void* t, cbor_data d, size_t n) { *static_cast<Token*>(t) = {TokenKind::Text, n, d}; }
void on_text_indef(void* t) { *static_cast<Token*>(t) = {TokenKind::TextIndef}; }
void on_array(void* t, size_t n) { *static_cast<Token*>(t) = {TokenKind::Array, n}; }
void on_array_indef(void* t) { *static_cast<Token*>(t) = {TokenKind::ArrayIndef}; }
void on_map(void* t, size_t n) { *static_cast<Token*>(t) = {TokenKind::Map, n}; }
void on_map_indef(void* t) { *static_cast<Token*>(t) = {TokenKind::MapIndef}; }
void on_tag(void* t, uint64_t v) { *static_cast<Token*>(t) = {TokenKind::Tag, v}; }
void on_float(void* t, float) { *static_cast<Token*>(t) = {TokenKind::Float}; }
void on_double(void* t, double) { *static_cast<Token*>(t) = {TokenKind::Float}; }
void on_simple(void* t) { *static_cast<Token*>(t) = {TokenKind::Simple}; }
void on_bool(void* t, bool v) { *static_cast<Token*>(t) = {TokenKind::Bool, 0, nullptr, v}; }
void on_break(void* t) { *static_cast<Token*>(t) = {TokenKind::Break}; }

const cbor_callbacks kCallbacks = [] {
  cbor_callbacks callbacks = cbor_empty_callbacks;
  callbacks.uint8 = on_uint8;
  callbacks.uint16 = on_uint16;
  callbacks.uint32 = on_uint32;
  callbacks.uint64 = on_uint64;
  callbacks.negint8 = on_neg8;
  callbacks.negint16 = on_neg16;
  callbacks.negint32 = on_neg32;
  callbacks.negint64 = on_neg64;
  callbacks.byte_string = on_bytes;
  callbacks.byte_string_start = on_bytes_indef;
  callbacks.string = on_text;
  callbacks.string_start = on_text_indef;
  callbacks.array_start = on_array;
  callbacks.indef_array_start = on_array_indef;
  callbacks.map_start = on_map;
  callbacks.indef_map_start = on_map_indef;
  callbacks.tag = on_tag;
  callbacks.float2 = on_float;
  callbacks.float4 = on_float;
  callbacks.float8 = on_double;
  callbacks.undefined = on_simple;
  callbacks.null = on_simple;
  callbacks.boolean = on_bool;
  callbacks.indef_break = on_break;
  return callbacks;
}();

// A container being read: a definite count or indefinite (ends at Break).
struct Container {
  bool indefinite = false;
  uint64_t remaining = 0;
  int depth = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes, size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  size_t position() const { return pos_; }

  // The next token, tags skipped.
  Token next() {
    for (;;) {
      Token token = raw_next();
      if (token.kind != TokenKind::Tag) return token;
    }
  }

  // Whether the container has another element; consumes a closing Break.
  bool more(Container& container) {
    if (!container.indefinite) {
      if (container.remaining == 0) return false;
      --container.remaining;
      return true;
    }
    size_t saved = pos_;
    Token token = next();
    if (token.kind == TokenKind::Break) return false;
    pos_ = saved;
    return true;
  }

  Container open(const Token& token, TokenKind definite, TokenKind indefinite, int depth) {
    if (depth > kMaxDepth) throw DecodeError{};
    if (token.kind == definite) return {false, token.number, depth};
    if (token.kind == indefinite) return {true, 0, depth};
    throw DecodeError{};
  }
  Container open_map(int depth) { return open(next(), TokenKind::Map, TokenKind::MapIndef, depth); }
  Container open_array(int depth) { return open(next(), TokenKind::Array, TokenKind::ArrayIndef, depth); }

  // Elements to reserve for a declared length: at most 1 MiB worth.
  static size_t reserve_count(const Container& container, size_t element_size) {
    if (container.indefinite) return 0;
    return static_cast<size_t>(std::min<uint64_t>(container.remaining, kReserveBytes / element_size));
  }

  // A record key or variant name: definite text or byte string of at most
  // 4096 bytes.
  std::string_view name() {
    Token token = next();
    if (token.kind != TokenKind::Text && token.kind != TokenKind::Bytes) throw DecodeError{};
    if (token.number > kMaxNameBytes) throw DecodeError{};
    std::string_view view(reinterpret_cast<const char*>(token.data), token.number);
    if (token.kind == TokenKind::Text && !is_valid_utf8(view)) throw DecodeError{};
    return view;
  }

  std::string text() { return text_from(next()); }

  std::string text_from(const Token& token) {
    if (token.kind == TokenKind::Text) return checked(token);
    if (token.kind != TokenKind::TextIndef) throw DecodeError{};
    std::string out;
    for (;;) {
      Token chunk = raw_next();  // chunks carry no tags
      if (chunk.kind == TokenKind::Break) return out;
      if (chunk.kind != TokenKind::Text) throw DecodeError{};
      out += checked(chunk);
    }
  }

  uint64_t unsigned_number() {
    Token token = next();
    if (token.kind != TokenKind::UInt) throw DecodeError{};
    return token.number;
  }

  int64_t signed_number() { return signed_from(next()); }
  static int64_t signed_from(const Token& token) {
    if (token.kind == TokenKind::UInt) {
      if (token.number > static_cast<uint64_t>(INT64_MAX)) throw DecodeError{};
      return static_cast<int64_t>(token.number);
    }
    if (token.kind == TokenKind::NegInt) {
      if (token.number > static_cast<uint64_t>(INT64_MAX)) throw DecodeError{};
      return -1 - static_cast<int64_t>(token.number);
    }
    throw DecodeError{};
  }

  bool boolean() {
    Token token = next();
    if (token.kind != TokenKind::Bool) throw DecodeError{};
    return token.flag;
  }

  double float_from(const Token& token) {
    if (token.kind != TokenKind::Float) throw DecodeError{};
    return std::bit_cast<double>(token.number);
  }

  std::vector<std::string> texts(int depth) {
    Container array = open_array(depth);
    std::vector<std::string> out;
    out.reserve(reserve_count(array, sizeof(std::string)));
    while (more(array)) out.push_back(text());
    return out;
  }

  std::vector<int64_t> rowids(int depth) {
    Container array = open_array(depth);
    std::vector<int64_t> out;
    out.reserve(reserve_count(array, sizeof(int64_t)));
    while (more(array)) out.push_back(signed_number());
    return out;
  }

  // Finds the end of one whole item for a later decode, which checks it: only
  // the heads are read, counting the items still owed. Definite lengths
  // only (what writers produce); an item with an indefinite length anywhere
  // is skipped again by `skip`. A truncated item is an error here already.
  void delimit(int depth) {
    const size_t begin = pos_;
    const size_t size = bytes_.size();
    uint64_t owed = 1;
    while (owed > 0) {
      if (pos_ >= size) throw DecodeError{};
      const uint8_t initial = bytes_[pos_];
      const uint8_t major = initial >> 5;
      const uint8_t info = initial & 0x1F;
      if (info == 31) {
        if (major == 7) throw DecodeError{};  // a break outside an indefinite item
        pos_ = begin;
        skip(depth, false);
        return;
      }
      if (info >= 28) throw DecodeError{};
      const size_t width = info < 24 ? 0 : size_t{1} << (info - 24);
      if (size - pos_ - 1 < width) throw DecodeError{};
      uint64_t argument = info < 24 ? info : 0;
      for (size_t k = 0; k < width; ++k) argument = (argument << 8) | bytes_[pos_ + 1 + k];
      pos_ += 1 + width;
      --owed;
      const size_t left = size - pos_;
      switch (major) {
        case 2:
        case 3:
          if (argument > left) throw DecodeError{};
          pos_ += static_cast<size_t>(argument);
          break;
        // Every item takes a byte at least: more owed items than bytes left
        // is a truncation, which also keeps the count from overflowing.
        case 4:
          if (argument > left) throw DecodeError{};
          owed += argument;
          break;
        case 5:
          if (argument > left / 2) throw DecodeError{};
          owed += 2 * argument;
          break;
        case 6: ++owed; break;  // a tag's item follows it
        default: break;         // integers, floats and simple values
      }
      if (owed > size - pos_) throw DecodeError{};
    }
  }

  // Skips one whole item, iteratively, checking nesting and, unless
  // `check_texts` is false (for an item decoded later, which checks them
  // itself), that texts are UTF-8.
  void skip(int depth, bool check_texts = true) {
    std::vector<Container> stack;
    auto step = [&](const Token& token, int level) {
      switch (token.kind) {
        case TokenKind::Array:
        case TokenKind::ArrayIndef: stack.push_back(open(token, TokenKind::Array, TokenKind::ArrayIndef, level)); break;
        case TokenKind::Map:
        case TokenKind::MapIndef: {
          Container map = open(token, TokenKind::Map, TokenKind::MapIndef, level);
          if (!map.indefinite) {
            if (map.remaining > UINT64_MAX / 2) throw DecodeError{};
            map.remaining *= 2;
          }
          stack.push_back(map);
          break;
        }
        case TokenKind::Text:
          if (check_texts) checked_view(token);
          break;
        case TokenKind::TextIndef:
        case TokenKind::BytesIndef: {
          const bool text = token.kind == TokenKind::TextIndef;
          for (;;) {
            Token chunk = raw_next();
            if (chunk.kind == TokenKind::Break) break;
            if (chunk.kind != (text ? TokenKind::Text : TokenKind::Bytes)) throw DecodeError{};
            if (text && check_texts) checked_view(chunk);
          }
          break;
        }
        case TokenKind::Break: throw DecodeError{};
        default: break;
      }
    };
    step(next(), depth);
    while (!stack.empty()) {
      if (!more(stack.back())) {
        stack.pop_back();
        continue;
      }
      step(next(), stack.back().depth + 1);
    }
  }

 private:
  static std::string_view checked_view(const Token& token) {
    std::string_view view(reinterpret_cast<const char*>(token.data), token.number);
    if (!is_valid_utf8(view)) throw DecodeError{};
    return view;
  }
  static std::string checked(const Token& token) { return std::string(checked_view(token)); }

  Token raw_next() {
    if (pos_ >= bytes_.size()) throw DecodeError{};
    uint8_t initial = bytes_[pos_];
    // Floats and simple values are read here: libcbor hands floats over
    // converted (NaN payloads lost) and refuses some simple values.
    if (initial >= 0xF9 && initial <= 0xFB) {
      size_t width = size_t{1} << (initial - 0xF8);
      if (bytes_.size() - pos_ - 1 < width) throw DecodeError{};
      uint64_t raw = 0;
      for (size_t k = 0; k < width; ++k) raw = (raw << 8) | bytes_[pos_ + 1 + k];
      pos_ += 1 + width;
      uint64_t bits = width == 2 ? Half::to_double_bits(raw) : width == 4 ? Single::to_double_bits(raw) : raw;
      return {TokenKind::Float, bits};
    }
    if ((initial >= 0xE0 && initial <= 0xF3) || initial == 0xF6 || initial == 0xF7) {
      ++pos_;
      return {TokenKind::Simple};
    }
    if (initial == 0xF8) {
      if (bytes_.size() - pos_ < 2) throw DecodeError{};
      pos_ += 2;
      return {TokenKind::Simple};
    }
    // Definite heads of the major types 0 to 6, which make up nearly all of
    // a file, are cut here as libcbor would cut them; the rest goes to it.
    const uint8_t major = initial >> 5;
    const uint8_t info = initial & 0x1F;
    if (major <= 6 && info < 28) {
      const size_t width = info < 24 ? 0 : size_t{1} << (info - 24);
      if (bytes_.size() - pos_ - 1 < width) throw DecodeError{};
      uint64_t argument = info < 24 ? info : 0;
      for (size_t k = 0; k < width; ++k) argument = (argument << 8) | bytes_[pos_ + 1 + k];
      const size_t head = 1 + width;
      static constexpr TokenKind kKinds[] = {TokenKind::UInt,  TokenKind::NegInt, TokenKind::Bytes, TokenKind::Text,
                                             TokenKind::Array, TokenKind::Map,    TokenKind::Tag};
      Token token{kKinds[major], argument};
      if (major == 2 || major == 3) {
        if (argument > bytes_.size() - pos_ - head) throw DecodeError{};
        token.data = bytes_.data() + pos_ + head;
        pos_ += head + static_cast<size_t>(argument);
        return token;
      }
      pos_ += head;
      return token;
    }
    Token token;
    cbor_decoder_result result = cbor_stream_decode(bytes_.data() + pos_, bytes_.size() - pos_, &kCallbacks, &token);
    if (result.status != CBOR_DECODER_FINISHED || result.read == 0) throw DecodeError{};
    pos_ += result.read;
    return token;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// The keys a record must have.
struct Required {
  explicit Required(std::initializer_list<std::string_view> names) : names(names), present(names.size(), false) {}
  void mark(std::string_view name) {
    auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) present[static_cast<size_t>(found - names.begin())] = true;
  }
  void check() const {
    if (std::find(present.begin(), present.end(), false) != present.end()) throw DecodeError{};
  }
  std::vector<std::string_view> names;
  std::vector<bool> present;
};

// Reads a record's entries, handing each key to `on_key` (false: unknown,
// skipped with its value). A key given twice, or a missing required key,
// makes the file unreadable.
template <class OnKey>
void read_record(Reader& reader, int depth, std::initializer_list<std::string_view> required_keys, OnKey&& on_key) {
  Required required(required_keys);
  Container record = reader.open_map(depth);
  absl::flat_hash_set<std::string_view> seen;  // views into the file's bytes
  while (reader.more(record)) {
    std::string_view key = reader.name();
    if (!seen.insert(key).second) throw DecodeError{};
    required.mark(key);
    if (!on_key(key)) reader.skip(depth + 1);
  }
  required.check();
}

uint8_t class_of(const SortKey& key) {
  switch (key.repr.index()) {
    case 0: return 0;
    case 1:
    case 2: return 1;
    case 3: return 2;
    default: return 3;
  }
}

OrderedKey read_ordered_key(Reader& reader, int depth) {
  Container pair = reader.open_array(depth);
  if (!reader.more(pair)) throw DecodeError{};
  uint64_t cls = reader.unsigned_number();
  if (cls > 255) throw DecodeError{};
  if (!reader.more(pair)) throw DecodeError{};
  OrderedKey key;
  key.cls = static_cast<uint8_t>(cls);
  Token token = reader.next();
  if (token.kind == TokenKind::Text || token.kind == TokenKind::TextIndef) {
    if (token.kind == TokenKind::TextIndef || token.number > kMaxNameBytes) throw DecodeError{};
    if (reader.text_from(token) != "Null") throw DecodeError{};
    key.key.repr = SortKey::Null{};
  } else {
    if (token.kind != TokenKind::Map || token.number != 1 || depth + 1 > kMaxDepth) throw DecodeError{};
    std::string variant(reader.name());
    if (variant == "Int") {
      key.key.repr = reader.signed_number();
    } else if (variant == "Float") {
      key.key.repr = reader.float_from(reader.next());
    } else if (variant == "Text") {
      key.key.repr = reader.text();
    } else if (variant == "Blob") {
      Container array = reader.open_array(depth + 2);
      Blob bytes;
      bytes.reserve(Reader::reserve_count(array, 1));
      while (reader.more(array)) {
        uint64_t byte = reader.unsigned_number();
        if (byte > 255) throw DecodeError{};
        bytes.push_back(static_cast<uint8_t>(byte));
      }
      key.key.repr = std::move(bytes);
    } else {
      throw DecodeError{};
    }
  }
  if (reader.more(pair)) throw DecodeError{};
  return key;
}

PersistedColumnIndex read_column_index(Reader& reader, int depth) {
  PersistedColumnIndex index;
  read_record(reader, depth, {"columns", "map", "built"}, [&](std::string_view key) {
    if (key == "columns") {
      index.columns = reader.texts(depth + 1);
    } else if (key == "map") {
      auto map = std::make_shared<ColumnIndexMap>();
      Container entries = reader.open_map(depth + 1);
      map->reserve(Reader::reserve_count(entries, 64));
      while (reader.more(entries)) {
        Container pair = reader.open_array(depth + 2);
        if (!reader.more(pair)) throw DecodeError{};
        std::string column = reader.text();
        if (!reader.more(pair)) throw DecodeError{};
        std::string key_text = reader.text();
        if (reader.more(pair)) throw DecodeError{};
        (*map)[{std::move(column), std::move(key_text)}] = reader.rowids(depth + 2);
      }
      index.map = std::move(map);
    } else if (key == "built") {
      index.built = reader.boolean();
    } else {
      return false;
    }
    return true;
  });
  return index;
}

PersistedIdIndex read_id_index(Reader& reader, int depth) {
  PersistedIdIndex index;
  read_record(reader, depth, {"map", "built"}, [&](std::string_view key) {
    if (key == "map") {
      auto map = std::make_shared<IdIndexMap>();
      Container entries = reader.open_map(depth + 1);
      map->reserve(Reader::reserve_count(entries, 48));
      while (reader.more(entries)) {
        std::string id = reader.text();
        (*map)[std::move(id)] = reader.signed_number();
      }
      index.map = std::move(map);
    } else if (key == "built") {
      index.built = reader.boolean();
    } else {
      return false;
    }
    return true;
  });
  return index;
}

PersistedOrderedIndex read_ordered_index(Reader& reader, int depth) {
  PersistedOrderedIndex index;
  bool usable = true;
  read_record(reader, depth, {"column", "map", "built"}, [&](std::string_view key) {
    if (key == "column") {
      index.column = reader.text();
    } else if (key == "map") {
      Container entries = reader.open_map(depth + 1);
      OrderedIndexMap& map = make_exclusive(index.map);
      const OrderedKey* previous = nullptr;
      while (reader.more(entries)) {
        OrderedKey ordered = read_ordered_key(reader, depth + 2);
        std::vector<int64_t> rowids = reader.rowids(depth + 2);
        // A key of the wrong class, or keys out of order, would put rows
        // where the walks never look: such an index is not used.
        if (ordered.cls != class_of(ordered.key)) usable = false;
        if (previous != nullptr && compare_ordered_keys(*previous, ordered) > 0) usable = false;
        // Keys come in ascending order: placed at the end in constant time.
        auto placed = map.insert_or_assign(map.end(), std::move(ordered), std::move(rowids));
        previous = &placed->first;
      }
    } else if (key == "built") {
      index.built = reader.boolean();
    } else {
      return false;
    }
    return true;
  });
  if (!usable) index = PersistedOrderedIndex{};
  return index;
}

// A stamp's id: exactly 32 lower-case hex digits, as written.
store::StoreId parse_store_id(std::string_view text) {
  store::StoreId id{};
  if (text.size() != id.size() * 2) throw DecodeError{};
  auto digit = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    throw DecodeError{};
  };
  for (size_t at = 0; at < id.size(); ++at) {
    id[at] = static_cast<uint8_t>((digit(text[2 * at]) << 4) | digit(text[2 * at + 1]));
  }
  return id;
}

StoreIdentity read_store_stamp(Reader& reader, int depth) {
  StoreIdentity stamp;
  read_record(reader, depth, {"id", "device", "inode"}, [&](std::string_view key) {
    if (key == "id") {
      stamp.id = parse_store_id(reader.text());
    } else if (key == "device") {
      stamp.device = reader.unsigned_number();
    } else if (key == "inode") {
      stamp.inode = reader.unsigned_number();
    } else {
      return false;
    }
    return true;
  });
  return stamp;
}

// One of a table entry's three indexes, found by the first pass and decoded
// afterwards, possibly on another thread.
struct DeferredIndex {
  enum class Kind : uint8_t { Column, Id, Ordered };
  Kind kind;
  size_t table;  // position in PersistedColIndexes::tables
  size_t begin;  // the item's first byte
  size_t size;   // its length in bytes
  int depth;
};

// Reads a table entry. With `deferred`, its three index items are only
// delimited: each goes to `deferred`, to be decoded by decode_deferred (the
// item is checked for nesting and ends here; everything else about it is
// checked when decoded). Without, they are decoded in place.
PersistedTableIndex read_table_entry(Reader& reader, int depth, size_t table, std::vector<DeferredIndex>* deferred) {
  PersistedTableIndex entry;
  auto index_item = [&](DeferredIndex::Kind kind) {
    if (deferred == nullptr) {
      switch (kind) {
        case DeferredIndex::Kind::Column: entry.index = read_column_index(reader, depth + 1); break;
        case DeferredIndex::Kind::Id: entry.id_index = read_id_index(reader, depth + 1); break;
        case DeferredIndex::Kind::Ordered: entry.ordered_index = read_ordered_index(reader, depth + 1); break;
      }
      return;
    }
    const size_t begin = reader.position();
    reader.delimit(depth + 1);
    deferred->push_back({kind, table, begin, reader.position() - begin, depth + 1});
  };
  read_record(reader, depth, {"table", "columns", "generation", "row_count", "index"}, [&](std::string_view key) {
    if (key == "table") {
      entry.table = reader.text();
    } else if (key == "columns") {
      entry.columns = reader.texts(depth + 1);
    } else if (key == "generation") {
      entry.generation = reader.signed_number();
    } else if (key == "tag") {
      entry.tag = reader.unsigned_number();
    } else if (key == "row_count") {
      entry.row_count = reader.unsigned_number();
    } else if (key == "store") {
      entry.store = read_store_stamp(reader, depth + 1);
    } else if (key == "index") {
      index_item(DeferredIndex::Kind::Column);
    } else if (key == "id_index") {
      index_item(DeferredIndex::Kind::Id);
    } else if (key == "ordered_index") {
      index_item(DeferredIndex::Kind::Ordered);
    } else {
      return false;
    }
    return true;
  });
  return entry;
}

void decode_one(std::span<const uint8_t> bytes, const DeferredIndex& item, std::vector<PersistedTableIndex>& tables) {
  Reader reader(bytes, item.begin);
  PersistedTableIndex& entry = tables[item.table];
  switch (item.kind) {
    case DeferredIndex::Kind::Column: entry.index = read_column_index(reader, item.depth); break;
    case DeferredIndex::Kind::Id: entry.id_index = read_id_index(reader, item.depth); break;
    case DeferredIndex::Kind::Ordered: entry.ordered_index = read_ordered_index(reader, item.depth); break;
  }
}

// Below this many bytes of index items the decode stays on the calling
// thread: starting threads would cost more than it saves.
constexpr size_t kParallelDecodeBytes = size_t{1} << 20;
constexpr unsigned kMaxDecodeThreads = 4;

// Decodes the deferred items into their entries. A large file's items are
// shared among up to four threads (the caller's one of them), largest
// first; each item fills fields of its own, so the threads share nothing
// but the read-only bytes and the counter that hands out the items. Any
// failure is rethrown here after every thread has finished.
void decode_deferred(std::span<const uint8_t> bytes, std::vector<DeferredIndex>& items,
                     std::vector<PersistedTableIndex>& tables) {
  size_t total = 0;
  for (const DeferredIndex& item : items) total += item.size;
  unsigned wanted = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), kMaxDecodeThreads);
  wanted = std::min<unsigned>(wanted, static_cast<unsigned>(items.size()));
  if (total < kParallelDecodeBytes || wanted <= 1) {
    for (const DeferredIndex& item : items) decode_one(bytes, item, tables);
    return;
  }
  std::sort(items.begin(), items.end(), [](const DeferredIndex& a, const DeferredIndex& b) { return a.size > b.size; });
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t at = next.fetch_add(1); at < items.size(); at = next.fetch_add(1)) {
      try {
        decode_one(bytes, items[at], tables);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mu);
        if (!failure) failure = std::current_exception();
        next.store(items.size());  // the others stop after their item
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(wanted - 1);
  for (unsigned k = 1; k < wanted; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones running, and this one, do it all
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Result<PersistedColIndexes, std::string> decode_persisted_col_indexes(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  PersistedColIndexes file;
  // A large file takes two passes: the first reads the file's structure and
  // delimits each table's index items; the second decodes those, the bulk
  // of the work, in parallel. Either pass failing makes the file unreadable,
  // so which one finds a fault first makes no difference. A file too small
  // for the parallel decode is read in one pass (delimiting took an eighth
  // of its decode).
  const bool two_passes = bytes.size() >= kParallelDecodeBytes;
  std::vector<DeferredIndex> deferred;
  try {
    bool first_key = true;
    read_record(reader, 1, {"format_version", "tables"}, [&](std::string_view key) {
      // The version comes first, so that a reader can tell a file's
      // version from its first bytes.
      if (std::exchange(first_key, false) && key != "format_version") throw DecodeError{};
      if (key == "format_version") {
        uint64_t version = reader.unsigned_number();
        if (version > UINT32_MAX) throw DecodeError{};
        file.format_version = static_cast<uint32_t>(version);
      } else if (key == "tables") {
        Container tables = reader.open_array(2);
        file.tables.clear();
        deferred.clear();
        file.tables.reserve(Reader::reserve_count(tables, sizeof(PersistedTableIndex)));
        while (reader.more(tables)) {
          file.tables.push_back(read_table_entry(reader, 3, file.tables.size(), two_passes ? &deferred : nullptr));
        }
      } else {
        return false;
      }
      return true;
    });
    decode_deferred(bytes, deferred, file.tables);
  } catch (const DecodeError&) {
    return Err(std::string("sidecar is not a readable index file"));
  }
  return file;
}

SidecarHead read_sidecar_head(std::span<const uint8_t> head) {
  SidecarHead out;
  Reader reader(head);
  // The same Reader on the same first bytes reads what the decoder reads
  // there; a DecodeError (the head ends, or its bytes are not what the
  // decoder takes) ends the look with what was found so far.
  try {
    Container root = reader.open_map(1);
    if (!reader.more(root) || reader.name() != "format_version") {
      out.unreadable = true;  // no root map of a first key, or not the version first
      return out;
    }
    const uint64_t version = reader.unsigned_number();
    if (version > UINT32_MAX) {
      out.unreadable = true;
      return out;
    }
    out.format_version = static_cast<uint32_t>(version);
    if (!reader.more(root) || reader.name() != "tables") return out;
    Container tables = reader.open_array(2);
    if (!reader.more(tables)) return out;
    // The first entry's keys up to its stamp, skipped as unknown keys are.
    Container entry = reader.open_map(3);
    while (reader.more(entry)) {
      if (reader.name() == "store") {
        out.first_store = read_store_stamp(reader, 4);
        return out;
      }
      reader.skip(4);
    }
  } catch (const DecodeError&) {
  }
  return out;
}

Result<std::vector<uint8_t>, std::string> encode_sidecar_file(const PersistedColIndexes& file) {
  auto encoded = encode_persisted_col_indexes(file);
  if (!encoded) return encoded;
  std::vector<uint8_t> out = std::move(*encoded);
  out.insert(out.end(), std::begin(kTrailerText), std::end(kTrailerText));
  const uint32_t checksum = store::crc32_of(out);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(checksum >> shift));
  return out;
}

std::optional<uint32_t> sidecar_trailer_checksum(std::span<const uint8_t> trailer) {
  if (trailer.size() != kSidecarTrailerBytes) return std::nullopt;
  if (std::memcmp(trailer.data(), kTrailerText, sizeof kTrailerText) != 0) return std::nullopt;
  return store::get_u32(trailer.data() + sizeof kTrailerText);
}

std::optional<std::span<const uint8_t>> sidecar_item(std::span<const uint8_t> file) {
  if (file.size() < kSidecarTrailerBytes) return std::nullopt;
  const size_t item_size = file.size() - kSidecarTrailerBytes;
  std::optional<uint32_t> recorded = sidecar_trailer_checksum(file.subspan(item_size));
  if (!recorded || store::crc32_of(file.first(file.size() - 4)) != *recorded) return std::nullopt;
  return file.first(item_size);
}

Result<PersistedColIndexes, std::string> decode_sidecar_file(std::span<const uint8_t> file) {
  std::optional<std::span<const uint8_t>> item = sidecar_item(file);
  if (!item) return Err(std::string("sidecar has no valid checksum"));
  return decode_persisted_col_indexes(*item);
}

}  // namespace qel::engine
