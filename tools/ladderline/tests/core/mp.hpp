/*
 * Builds MessagePack test payloads as trees of V values, each holding a callback that writes its
 * own encoding into a Sink. Containers call their children's callbacks in order, so a whole tree
 * is written by one encode call. Fixed-width helpers force an exact marker even where a shorter
 * one would fit, and f64, f32 and raw bypass the packer by appending bytes to the buffer directly.
 */
#pragma once
// Test payloads: MessagePack values whose encoding width is chosen per value, written with
// msgpack-cxx's packer.
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

namespace mp {

using Packer = msgpack::packer<msgpack::sbuffer>;

// The packer and the buffer it writes to.
struct Sink : Packer {
  // The buffer is kept beside the packer so that f64, f32 and raw can append bytes the packer
  // would not produce.
  explicit Sink(msgpack::sbuffer& b) : Packer(b), buffer(b) {}
  msgpack::sbuffer& buffer;
};

struct V {
  // The lambdas capture their data by copy, so a V can be stored, nested and encoded any number of
  // times.
  std::function<void(Sink&)> emit;
};
using Entry = std::pair<V, V>;

inline V str(std::string s) {
  // The size is cast to 32 bits, and pack_str picks the str header width from it.
  return {[s](Sink& p) { p.pack_str(static_cast<std::uint32_t>(s.size())).pack_str_body(s.data(), s.size()); }};
}
inline V bin(std::string s) {
  return {[s](Sink& p) { p.pack_bin(static_cast<std::uint32_t>(s.size())).pack_bin_body(s.data(), s.size()); }};
}
// The smallest encoding.
inline V num(std::int64_t v) {
  return {[v](Sink& p) { p.pack(v); }};
}
// For values above the int64 range, for example 2^64 − 1.
inline V unum(std::uint64_t v) {
  return {[v](Sink& p) { p.pack(v); }};
}
// Each fixed helper writes its own marker whatever the value, so u64(1) takes nine bytes where
// num(1) takes one.
inline V u8(std::uint8_t v) { return {[v](Sink& p) { p.pack_fix_uint8(v); }}; }
inline V u16(std::uint16_t v) { return {[v](Sink& p) { p.pack_fix_uint16(v); }}; }
inline V u32(std::uint32_t v) { return {[v](Sink& p) { p.pack_fix_uint32(v); }}; }
inline V u64(std::uint64_t v) { return {[v](Sink& p) { p.pack_fix_uint64(v); }}; }
inline V i8(std::int8_t v) { return {[v](Sink& p) { p.pack_fix_int8(v); }}; }
inline V i16(std::int16_t v) { return {[v](Sink& p) { p.pack_fix_int16(v); }}; }
inline V i32(std::int32_t v) { return {[v](Sink& p) { p.pack_fix_int32(v); }}; }
inline V i64(std::int64_t v) { return {[v](Sink& p) { p.pack_fix_int64(v); }}; }
// Written by hand: the packer turns integral floats into integers.
inline V f64(double v) {
  // Marker 0xcb, then the eight IEEE 754 bytes, most significant first, since MessagePack is
  // big-endian.
  return {[v](Sink& p) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char out[9] = {static_cast<char>(0xcb)};
    for (int k = 0; k < 8; ++k) out[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
    p.buffer.write(out, 9);
  }};
}
inline V f32(float v) {
  // The same layout as f64, with marker 0xca and four bytes.
  return {[v](Sink& p) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    char out[5] = {static_cast<char>(0xca)};
    for (int k = 0; k < 4; ++k) out[1 + k] = static_cast<char>(bits >> (24 - 8 * k));
    p.buffer.write(out, 5);
  }};
}
inline V nil() { return {[](Sink& p) { p.pack_nil(); }}; }
inline V boolean(bool b) { return {[b](Sink& p) { b ? p.pack_true() : p.pack_false(); }}; }
inline V ext(std::int8_t type, std::string data) {
  // pack_ext picks the fixext or ext header from the data length.
  return {[type, data](Sink& p) { p.pack_ext(data.size(), type).pack_ext_body(data.data(), data.size()); }};
}
// Bytes written as they stand (a reserved marker, a forged header).
inline V raw(std::string bytes) {
  return {[bytes](Sink& p) { p.buffer.write(bytes.data(), bytes.size()); }};
}
inline V arr(std::vector<V> items) {
  return {[items](Sink& p) {
    p.pack_array(static_cast<std::uint32_t>(items.size()));
    for (const auto& v : items) v.emit(p);
  }};
}
inline V map(std::vector<Entry> entries) {
  return {[entries](Sink& p) {
    // The entries are written as given, duplicates and order included, since the vector is emitted
    // as it stands.
    p.pack_map(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [k, v] : entries) {
      k.emit(p);
      v.emit(p);
    }
  }};
}
// `depth` arrays nested inside each other around `inner`.
inline V nested(std::size_t depth, V inner) {
  // Each level is a one-element array header, so nested(3, x) writes 0x91 0x91 0x91 and then x.
  return {[depth, inner](Sink& p) {
    for (std::size_t k = 0; k < depth; ++k) p.pack_array(1);
    inner.emit(p);
  }};
}

inline std::string encode(const V& v) {
  msgpack::sbuffer buf;
  Sink p(buf);
  v.emit(p);
  // The encoded bytes are copied out before buf goes out of scope.
  return std::string(buf.data(), buf.size());
}

// Entries with string keys.
inline std::vector<Entry> fields(std::initializer_list<std::pair<std::string, V>> list) {
  std::vector<Entry> out;
  for (const auto& [k, v] : list) out.emplace_back(str(k), v);
  return out;
}

}  // namespace mp
