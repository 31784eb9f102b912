/*
 * Decodes the service's answer in one pass over the JSON reader's events, with no document tree.
 * AnswerHandler keeps a stack of Frames for the open objects and arrays, maps each key to a Slot
 * through Lookup, and asks Current() which slot the next value fills. Scalars go straight into the
 * result or into staging members (time_, parameters_, numbers_, spins_, flags_), and each staged
 * record or array replaces its field when it closes, so a repeated key wins over the earlier one.
 * Values under unknown keys, with everything nested in them, are swallowed by a depth counter.
 * ParseKelvorthClientResult refuses NUL bytes, runs the reader and then masks secrets in the two
 * text fields.
 */
#include "clients/kelvorth/kelvorth_response.hpp"

#include "net/json_read.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

namespace libtavo {

namespace {

// Record names used by the "not constructible" error when a nested record's key holds something
// other than an object.
constexpr const char* kResultName = "libtavo::KelvorthClientResult";
constexpr const char* kExecutionTimeName = "libtavo::KelvorthClientResultExecutionTime";
constexpr const char* kExecutionParametersName = "libtavo::KelvorthClientResultExecutionParameters";

// Where the next value goes: a field (after its key), an element of an open array, or nowhere.
enum class Slot : std::uint8_t {
  // The top-level value; Current() returns it only while no frame is open.
  Root,
  ExecutionTime,
  Energies,
  Spins,
  Feasibilities,
  ExecutionParameters,
  Message,
  AnnealingTime,
  QueueTime,
  CpuTime,
  TimeStamps,
  NumGpus,
  Timeout,
  NumIterations,
  PenaltyCalibration,
  PenaltyMultipliers,
  Version,
  SpinRow,      // an element of "spins"
  Spin,         // an element of a spin row
  Number,       // an element of "energies", "time_stamps" or "penalty_multipliers"
  Feasibility,  // an element of "feasibilities"
  // A value that nothing reads: the value of an unknown key, or anything nested inside such a
  // value.
  Skip,
};

// The C++ type a slot decodes into, for conversion errors.
constexpr const char* TypeName(Slot slot) {
  // The default branch covers AnnealingTime, QueueTime, CpuTime and Number, which all decode into
  // double.
  switch (slot) {
    case Slot::Root: return kResultName;
    case Slot::ExecutionTime: return kExecutionTimeName;
    case Slot::ExecutionParameters: return kExecutionParametersName;
    case Slot::Energies:
    case Slot::TimeStamps:
    case Slot::PenaltyMultipliers: return "std::vector<double>";
    case Slot::Spins: return "std::vector<std::vector<std::int8_t>>";
    case Slot::SpinRow: return "std::vector<std::int8_t>";
    case Slot::Feasibilities: return "std::vector<bool>";
    case Slot::Message:
    case Slot::Version: return "std::string";
    case Slot::NumGpus:
    case Slot::NumIterations: return "std::int32_t";
    case Slot::Timeout: return "std::int64_t";
    case Slot::Spin: return "std::int8_t";
    case Slot::PenaltyCalibration:
    case Slot::Feasibility: return "bool";
    default: return "double";
  }
}

// An open object or array.
struct Frame {
  // For object frames, element is Skip and field names the object's own slot; Current() uses
  // pending_ there, not element.
  enum Type : std::uint8_t { RootObject, ExecutionTimeObject, ExecutionParametersObject, Array } type;
  Slot element;  // for an array: the slot of its elements
  Slot field;    // for an array: the field it fills
};

// A JSON number as the reader reports it.
struct Number {
  // The magnitude is kept unsigned so that every 64-bit integer, from the int64 minimum up to the
  // uint64 maximum, can be range-checked without signed overflow.
  bool integral;
  bool negative;
  std::uint64_t magnitude;  // integral only
  double value;
};

// The reader's events; a value that does not fit its slot throws.
class AnswerHandler {
 public:
  // Only Message, Version and Skip accept null; any other slot throws through Scalar.
  bool Null() { return Scalar(JsonKind::Null); }
  // Only penalty_calibration and feasibility elements take booleans; a repeated
  // "penalty_calibration" simply overwrites the earlier value.
  bool Bool(bool b) {
    const Slot slot = Current();
    if (slot == Slot::PenaltyCalibration) {
      parameters_.penalty_calibration = b;
      return true;
    }
    if (slot == Slot::Feasibility) {
      flags_.push_back(b);
      return true;
    }
    return Scalar(JsonKind::Boolean);
  }
  // For example, -5 arrives as {integral, negative, magnitude 5, value -5.0}.
  bool Int(int i) { return OnNumber({true, i < 0, Magnitude(i), static_cast<double>(i)}); }
  bool Uint(unsigned u) { return OnNumber({true, false, u, static_cast<double>(u)}); }
  bool Int64(std::int64_t i) { return OnNumber({true, i < 0, Magnitude(i), static_cast<double>(i)}); }
  bool Uint64(std::uint64_t u) { return OnNumber({true, false, u, static_cast<double>(u)}); }
  // A JSON number written with a fraction or an exponent, such as 3.0, arrives here as a
  // non-integral number, so an integer field such as "num_gpus" rejects it in Integer.
  bool Double(double d) { return OnNumber({false, d < 0, 0, d}); }
  // Numbers delivered as raw text are not decoded and fail the parse.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { throw std::runtime_error("unexpected raw number"); }
  bool String(const char* s, rapidjson::SizeType length, bool) {
    const Slot slot = Current();
    if (slot == Slot::Message) {
      result_.message.assign(s, length);
      return true;
    }
    if (slot == Slot::Version) {
      parameters_.version.assign(s, length);
      return true;
    }
    return Scalar(JsonKind::String);
  }
  // When a skipped value is an object, opening it starts or deepens the skip count, so all keys
  // and values inside it are ignored. Mismatch never returns, so the default branch needs no
  // return.
  bool StartObject() {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    switch (Current()) {
      case Slot::Root: frames_.push_back({Frame::RootObject, Slot::Skip, Slot::Root}); return true;
      case Slot::ExecutionTime:
        // Resetting the staging record means that a repeated "execution_time" object does not keep
        // fields left over from the earlier one.
        time_ = {};
        frames_.push_back({Frame::ExecutionTimeObject, Slot::Skip, Slot::ExecutionTime});
        return true;
      case Slot::ExecutionParameters:
        parameters_ = {};
        frames_.push_back({Frame::ExecutionParametersObject, Slot::Skip, Slot::ExecutionParameters});
        return true;
      case Slot::Skip: skip_depth_ = 1; return true;
      default: Mismatch(JsonKind::Object);
    }
  }
  // Keys reach this point only when an object frame is on top, because array slots refuse objects.
  // The looked-up slot stays in pending_ until the next key arrives.
  bool Key(const char* s, rapidjson::SizeType length, bool) {
    if (skip_depth_ > 0) return true;
    pending_ = Lookup(frames_.back().type, std::string_view(s, length));
    return true;
  }
  // Closing a nested record moves its staged copy into the result. Closing the root frame commits
  // nothing, because root fields are written directly.
  bool EndObject(rapidjson::SizeType) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.type == Frame::ExecutionTimeObject) result_.execution_time = std::move(time_);
    if (frame.type == Frame::ExecutionParametersObject) result_.execution_parameters = std::move(parameters_);
    return true;
  }
  // Each array clears its staging buffer when it opens. numbers_ can be shared by energies,
  // time_stamps and penalty_multipliers because none of these arrays can be nested inside another.
  bool StartArray() {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    const Slot slot = Current();
    switch (slot) {
      case Slot::Energies:
      case Slot::TimeStamps:
      case Slot::PenaltyMultipliers:
        numbers_.clear();
        frames_.push_back({Frame::Array, Slot::Number, slot});
        return true;
      case Slot::Spins:
        spins_.clear();
        frames_.push_back({Frame::Array, Slot::SpinRow, slot});
        return true;
      // An inner array of "spins" appends an empty row; OnNumber then pushes that row's spins onto
      // spins_.back().
      case Slot::SpinRow:
        spins_.emplace_back();
        frames_.push_back({Frame::Array, Slot::Spin, slot});
        return true;
      case Slot::Feasibilities:
        flags_.clear();
        frames_.push_back({Frame::Array, Slot::Feasibility, slot});
        return true;
      case Slot::Skip: skip_depth_ = 1; return true;
      default: Mismatch(JsonKind::Array);
    }
  }
  // Swapping leaves the field's old contents in the buffer, which the next StartArray of that kind
  // clears. A SpinRow frame commits nothing because its row already lives in spins_.
  bool EndArray(rapidjson::SizeType) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    const Slot field = frames_.back().field;
    frames_.pop_back();
    switch (field) {
      case Slot::Energies: result_.energies.swap(numbers_); break;
      case Slot::PenaltyMultipliers: parameters_.penalty_multipliers.swap(numbers_); break;
      case Slot::TimeStamps:
        time_.time_stamps.clear();
        time_.time_stamps.reserve(numbers_.size());
        // Each time stamp becomes a millisecond duration.
        for (double t : numbers_) time_.time_stamps.emplace_back(t);
        break;
      case Slot::Spins: result_.spins.swap(spins_); break;
      case Slot::Feasibilities: result_.feasibilities.swap(flags_); break;
      default: break;
    }
    return true;
  }

  // Moves the result out, so the handler holds no result afterwards; it is called once, after the
  // read.
  KelvorthClientResult&& TakeResult() { return std::move(result_); }

 private:
  template <class T>
  static std::uint64_t Magnitude(T i) {
    // The negation is done in unsigned arithmetic: the int64 minimum gives 2^63 without signed
    // overflow.
    return i < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  }

  // Keys missing from the table of the innermost object map to Skip, so their values are ignored.
  static Slot Lookup(Frame::Type object, std::string_view key) {
    struct Entry {
      std::string_view name;
      Slot slot;
    };
    static constexpr Entry root[] = {{"execution_time", Slot::ExecutionTime},
                                     {"energies", Slot::Energies},
                                     {"spins", Slot::Spins},
                                     {"feasibilities", Slot::Feasibilities},
                                     {"execution_parameters", Slot::ExecutionParameters},
                                     {"message", Slot::Message}};
    static constexpr Entry time[] = {{"annealing_time", Slot::AnnealingTime},
                                     {"queue_time", Slot::QueueTime},
                                     {"cpu_time", Slot::CpuTime},
                                     {"time_stamps", Slot::TimeStamps}};
    static constexpr Entry parameters[] = {{"num_gpus", Slot::NumGpus},
                                           {"timeout", Slot::Timeout},
                                           {"num_iterations", Slot::NumIterations},
                                           {"penalty_calibration", Slot::PenaltyCalibration},
                                           {"penalty_multipliers", Slot::PenaltyMultipliers},
                                           {"version", Slot::Version}};
    const auto find = [key](std::span<const Entry> table) {
      const Entry* entry = FindJsonName(table, key);
      return entry != nullptr ? entry->slot : Slot::Skip;
    };
    switch (object) {
      case Frame::RootObject: return find(root);
      case Frame::ExecutionTimeObject: return find(time);
      case Frame::ExecutionParametersObject: return find(parameters);
      default: return Slot::Skip;
    }
  }

  // The slot of the next value.
  Slot Current() const {
    // The order of checks matters: skipping overrides everything, no open frame means the
    // top-level value, an array gives its element slot, and an object gives the slot of its last
    // key.
    if (skip_depth_ > 0) return Slot::Skip;
    if (frames_.empty()) return Slot::Root;
    const Frame& top = frames_.back();
    return top.type == Frame::Array ? top.element : pending_;
  }

  // A value of the wrong kind for its slot.
  [[noreturn]] void Mismatch(JsonKind kind) const {
    // Nested-record slots report the record as not constructible; every other slot reports a
    // conversion from the JSON kind to its C++ type.
    const Slot slot = Current();
    if (slot == Slot::Root || slot == Slot::ExecutionTime || slot == Slot::ExecutionParameters)
      ThrowJsonNotConstructible(TypeName(slot));
    ThrowJsonConversion(JsonKindName(kind), TypeName(slot));
  }

  // Catches null, boolean and string values that no slot claimed itself; values under a skipped
  // key are accepted and dropped.
  bool Scalar(JsonKind kind) {
    const Slot slot = Current();
    if (slot == Slot::Skip) return true;
    // A null message or version reads as the empty text.
    if (kind == JsonKind::Null && slot == Slot::Message) return result_.message.clear(), true;
    if (kind == JsonKind::Null && slot == Slot::Version) return parameters_.version.clear(), true;
    Mismatch(kind);
  }

  // An integral number within [low, high].
  static std::int64_t Integer(const Number& n, std::int64_t low, std::int64_t high, Slot slot) {
    if (!n.integral)
      throw std::runtime_error(fmt::format("cannot convert the JSON number {} to {}", n.value, TypeName(slot)));
    // Negatives are compared with -(low + 1) + 1 so that negating low cannot overflow. For int8,
    // with low -128, the negative limit is 127 + 1 = 128, so -128 fits and -129 (magnitude 129)
    // throws; positives are capped at high, 127.
    const bool fits = n.negative ? n.magnitude <= static_cast<std::uint64_t>(-(low + 1)) + 1
                                 : n.magnitude <= static_cast<std::uint64_t>(high);
    if (!fits) {
      throw std::runtime_error(fmt::format("the JSON number {}{} is outside the range of {}", n.negative ? "-" : "",
                                           n.magnitude, TypeName(slot)));
    }
    // The signed value is rebuilt by unsigned negation, which stays defined for a magnitude of
    // 2^63.
    return n.negative ? static_cast<std::int64_t>(std::uint64_t(0) - n.magnitude)
                      : static_cast<std::int64_t>(n.magnitude);
  }

  // Elements of number arrays and the three times accept any JSON number as a double; spins, GPU
  // counts, iterations and the timeout must be integral and within the range of their C++ type.
  bool OnNumber(const Number& n) {
    using Limits32 = std::numeric_limits<std::int32_t>;
    using Limits64 = std::numeric_limits<std::int64_t>;
    const Slot slot = Current();
    switch (slot) {
      case Slot::Skip: return true;
      case Slot::Number: numbers_.push_back(n.value); return true;
      case Slot::Spin: spins_.back().push_back(static_cast<std::int8_t>(Integer(n, -128, 127, slot))); return true;
      case Slot::AnnealingTime: time_.annealing_time = KelvorthMilliseconds(n.value); return true;
      case Slot::QueueTime: time_.queue_time = KelvorthMilliseconds(n.value); return true;
      case Slot::CpuTime: time_.cpu_time = KelvorthMilliseconds(n.value); return true;
      case Slot::NumGpus:
        parameters_.num_gpus = static_cast<std::int32_t>(Integer(n, Limits32::min(), Limits32::max(), slot));
        return true;
      case Slot::NumIterations:
        parameters_.num_iterations = static_cast<std::int32_t>(Integer(n, Limits32::min(), Limits32::max(), slot));
        return true;
      case Slot::Timeout:
        // The timeout is kept as whole milliseconds in 64 bits.
        parameters_.timeout =
            std::chrono::duration<std::int64_t, std::milli>(Integer(n, Limits64::min(), Limits64::max(), slot));
        return true;
      default: Mismatch(JsonKind::Number);
    }
  }

  KelvorthClientResult result_;
  // The nested records and arrays being read; each replaces its field when it ends.
  KelvorthClientResultExecutionTime time_;
  KelvorthClientResultExecutionParameters parameters_;
  std::vector<double> numbers_;
  std::vector<std::vector<std::int8_t>> spins_;
  boost::container::vector<bool> flags_;

  // One frame per open object or array outside a skipped value; it is empty before the root object
  // opens and again after it closes.
  std::vector<Frame> frames_;
  // The slot of the most recent key in the innermost object; starts as Skip.
  Slot pending_ = Slot::Skip;
  // The number of open containers inside a skipped value, or zero when not skipping; a scalar
  // under a skipped key still reads as Skip through pending_.
  std::size_t skip_depth_ = 0;
};

}  // namespace

KelvorthClientResult ParseKelvorthClientResult(std::string_view body, const SecretMask& secrets) {
  // A NUL byte would end the reader's input early; JSON text never holds one.
  if (body.find('\0') != std::string_view::npos) throw std::runtime_error("invalid JSON: a NUL byte in the text");
  AnswerHandler handler;
  // The reader validates UTF-8; its failures are reported as "invalid JSON" with the reason and
  // the byte offset.
  ReadJsonEvents<rapidjson::kParseValidateEncodingFlag>(body, handler, "invalid JSON: {reason} (offset {offset})");
  KelvorthClientResult result = handler.TakeResult();
  // Only the two text fields are masked, and only when secrets are registered.
  if (!secrets.empty()) {
    result.message = secrets.Apply(result.message);
    result.execution_parameters.version = secrets.Apply(result.execution_parameters.version);
  }
  return result;
}

}  // namespace libtavo
