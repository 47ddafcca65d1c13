#pragma once
// The relay's message model, its MessagePack decoding, and the feed records that are not book rows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ladderline::l2_types {

struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  bool operator==(const SnapshotEntry&) const = default;
};

// The seven relay message kinds, named L2Message::Depth ... L2Message::Luld. Defined outside
// L2Message so that the variant can default-construct them.
namespace message_kinds {

struct Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const Depth&) const = default;
};
struct Trade {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const Trade&) const = default;
};
struct RtVolume {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolume&) const = default;
};
struct ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const ContractInfo&) const = default;
};
struct Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  bool operator==(const Snapshot&) const = default;
};
struct DepthStatus {
  std::string symbol;
  std::string message;
  bool operator==(const DepthStatus&) const = default;
};
struct Luld {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
  bool operator==(const Luld&) const = default;
};

}  // namespace message_kinds

// Tagged union of the seven kinds; the variant index is the wire index of the kind.
struct L2Message {
  using Depth = message_kinds::Depth;
  using Trade = message_kinds::Trade;
  using RtVolume = message_kinds::RtVolume;
  using ContractInfo = message_kinds::ContractInfo;
  using Snapshot = message_kinds::Snapshot;
  using DepthStatus = message_kinds::DepthStatus;
  using Luld = message_kinds::Luld;

  using Kind = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;
  Kind value;

  bool operator==(const L2Message&) const = default;
};

class DecodeResult;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message body;

  // One complete relay payload. Pure and thread-safe; never throws. Bytes after the first
  // MessagePack value are ignored.
  static DecodeResult decode(std::span<const std::uint8_t> bytes) noexcept;
  static DecodeResult decode(std::string_view bytes) noexcept;

  bool operator==(const L2Envelope&) const = default;
};

struct DecodeError {
  std::string message;
};

class DecodeResult {
 public:
  DecodeResult(L2Envelope envelope) : data_(std::move(envelope)) {}
  DecodeResult(DecodeError error) : data_(std::move(error)) {}

  bool ok() const noexcept { return data_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only when ok().
  L2Envelope& value() & { return std::get<0>(data_); }
  const L2Envelope& value() const& { return std::get<0>(data_); }
  L2Envelope&& value() && { return std::get<0>(std::move(data_)); }

  // Only when !ok(): the readable refusal text.
  const std::string& error() const { return std::get<1>(data_).message; }

 private:
  friend struct L2Envelope;
  DecodeResult() = default;  // an empty envelope, filled in place by the decoder

  std::variant<L2Envelope, DecodeError> data_;
};

// Feed records (the depth row record lives in `book`, the LULD band in `luld`).

struct TradeUpdate {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const TradeUpdate&) const = default;
};

// A figure that is not greater than 0 is not given by this update.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolumeUpdate&) const = default;
};

struct CompanyDetails {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const CompanyDetails&) const = default;
};
// One company-info channel element; it may carry no details.
using CompanyInfo = std::optional<CompanyDetails>;

// The depth-status channel carries bare texts; an empty one clears the status bar.
using DepthStatusText = std::string;

struct SetDepthCommand {
  std::int32_t depth = 0;
  bool operator==(const SetDepthCommand&) const = default;
};

// A command from the backend to a running relay client.
struct ControlCommand {
  using SetDepth = SetDepthCommand;
  std::variant<SetDepth> value;
  bool operator==(const ControlCommand&) const = default;
};

}  // namespace ladderline::l2_types
