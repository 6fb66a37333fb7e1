/*
 * Saves, loads, compares, exports and prints a record of cost estimates by walking two tables of
 * member pointers instead of naming the fields in each method. An entry added to a table therefore
 * changes the saved body, the JSON form and the equality test together. The throughput and the
 * rotation offsets are outside the tables and are handled by hand. Both ways of reading fill a
 * temporary record first and assign to the real one only after the last read has succeeded.
 */
#include "ai/ModelMeasures.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

// Loader for saved measures, registered while the library loads.
[[maybe_unused]] const bool modelMeasuresRegistered =
    Saveable::internalRegisterSaveableNoContext(
        "ModelMeasures", Saveable::makeNoContextFactory<ModelMeasures>());

// One int64 field of the record: its member, JSON key and printed label.
struct Int64Field
{
  int64_t ModelMeasures::*member;
  const char* jsonKey;
  const char* label;
};

// Fields 1 to 18, in the order of the saved body, the JSON form and the
// printout.
const std::vector<Int64Field>& int64Fields()
{
  // Built on the first call and shared afterwards. Values in the saved body are told apart by
  // position alone, so moving, inserting or removing an entry changes the layout and shifts the
  // group indexes below.
  static const std::vector<Int64Field> fields{
      {&ModelMeasures::predictCpuTime, "predict_cpu_time",
       "Estimated predict CPU time (s)"},
      {&ModelMeasures::fitCpuTime, "fit_cpu_time", "Estimated fit CPU time (s)"},
      {&ModelMeasures::initModelCpuTime, "init_model_cpu_time",
       "Estimated init model CPU time (s)"},
      {&ModelMeasures::decryptModelCpuTime, "decrypt_model_cpu_time",
       "Estimated decrypt model CPU time (s)"},
      {&ModelMeasures::encryptInputCpuTime, "encrypt_input_cpu_time",
       "Estimated encrypt input CPU time (s)"},
      {&ModelMeasures::decryptAesInputCpuTime, "decrypt_aes_input_cpu_time",
       "Estimated decrypt AES input CPU time (s)"},
      {&ModelMeasures::packAesInputCpuTime, "pack_aes_input_cpu_time",
       "Estimated pack AES input CPU time (s)"},
      {&ModelMeasures::adjustGenericInputCpuTime, "adjust_generic_input_cpu_time",
       "Estimated adjust generically-packed input CPU time (s)"},
      {&ModelMeasures::decryptOutputCpuTime, "decrypt_output_cpu_time",
       "Estimated decrypt output CPU time (s)"},
      {&ModelMeasures::modelMemory, "model_memory", "Estimated model memory (MB)"},
      {&ModelMeasures::inputMemory, "input_memory", "Estimated input memory (MB)"},
      {&ModelMeasures::outputMemory, "output_memory",
       "Estimated output memory (MB)"},
      {&ModelMeasures::contextMemory, "context_memory",
       "Estimated context memory (MB)"},
      {&ModelMeasures::clientLatency, "client_latency",
       "Estimated client-side latency (s)"},
      {&ModelMeasures::serverLatency, "server_latency",
       "Estimated server-side latency (s)"},
      {&ModelMeasures::clientUploadTime, "client_upload_time",
       "Estimated client-side upload time (s)"},
      {&ModelMeasures::serverUploadTime, "server_upload_time",
       "Estimated server-side upload time (s)"},
      {&ModelMeasures::latency, "latency",
       "Estimated end-to-end inference latency (s)"},
  };
  return fields;
}

// The three int32 fields 20 to 22 with their JSON keys.
struct Int32Field
{
  int32_t ModelMeasures::*member;
  const char* jsonKey;
};

// Kept apart from the int64 table because the body stores these in four bytes each, after the
// throughput. The printout does not walk this table; debugPrint names bootstraps directly.
const std::vector<Int32Field>& int32Fields()
{
  static const std::vector<Int32Field> fields{
      {&ModelMeasures::chainIndexConsumedByModel, "chain_index_consumed_by_model"},
      {&ModelMeasures::chainIndexConsumedTotal, "chain_index_consumed_total"},
      {&ModelMeasures::bootstraps, "bootstraps"},
  };
  return fields;
}

// Indexes into int64Fields() of the printout's groups.
constexpr size_t FIRST_MEMORY_FIELD = 9;
// Positions count from 0: 0 to 8 are CPU times, 9 to 12 memories, 13 to 17 latencies and upload
// times. One more CPU time means raising both constants by one.
constexpr size_t FIRST_LATENCY_FIELD = 13;

// Refuses offsets that are not ascending and distinct, as every record the
// search writes holds them.
void checkRotationOffsets(const std::vector<int32_t>& offsets)
{
  // Starting at 1 compares each offset with its predecessor and lets empty and one-element lists
  // pass. For {1, 4, 4} the step at i = 2 finds 4 <= 4 and throws, naming position 2.
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] <= offsets[i - 1])
      throw std::runtime_error(
          "ModelMeasures: rotation offsets must be ascending and distinct, "
          "found " +
          std::to_string(offsets[i]) + " after " +
          std::to_string(offsets[i - 1]) + " at position " + std::to_string(i));
}

// Restores a stream's flags, precision and fill when it goes out of scope.
class StreamFormatGuard
{
public:
  // Captures the format at construction, so it has to be built before the first format change that
  // is to be undone.
  explicit StreamFormatGuard(std::ostream& out)
      : out(out), flags(out.flags()), precision(out.precision()),
        fill(out.fill())
  {
  }
  ~StreamFormatGuard()
  {
    out.flags(flags);
    out.precision(precision);
    out.fill(fill);
  }
  StreamFormatGuard(const StreamFormatGuard&) = delete;
  StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

private:
  std::ostream& out;
  std::ios_base::fmtflags flags;
  std::streamsize precision;
  char fill;
};

} // namespace

ModelMeasures::ModelMeasures() = default;

ModelMeasures::ModelMeasures(const ModelMeasures&) = default;

ModelMeasures& ModelMeasures::operator=(const ModelMeasures&) = default;

ModelMeasures::~ModelMeasures() = default;

bool ModelMeasures::operator==(const ModelMeasures& other) const
{
  for (const Int64Field& f : int64Fields())
    if (this->*f.member != other.*f.member)
      return false;
  for (const Int32Field& f : int32Fields())
    if (this->*f.member != other.*f.member)
      return false;
  return throughput == other.throughput &&
         rotationOffsets == other.rotationOffsets;
}

// The body carries no field names, so loadImpl must read the same types in this same order: int64
// table, throughput, int32 table, offsets.
void ModelMeasures::saveImpl(std::ostream& out) const
{
  for (const Int64Field& f : int64Fields())
    BinIoUtils::writeInt64(out, this->*f.member);
  BinIoUtils::writeDouble(out, throughput);
  for (const Int32Field& f : int32Fields())
    BinIoUtils::writeInt32(out, this->*f.member);
  BinIoUtils::writeInt32Vector(out, rotationOffsets);
}

void ModelMeasures::loadImpl(std::istream& in)
{
  // Read into a fresh record, so that a failure leaves this one as it was.
  ModelMeasures loaded;
  for (const Int64Field& f : int64Fields())
    loaded.*f.member = BinIoUtils::readInt64(in);
  loaded.throughput = BinIoUtils::readDouble(in);
  for (const Int32Field& f : int32Fields())
    loaded.*f.member = BinIoUtils::readInt32(in);
  loaded.rotationOffsets =
      BinIoUtils::readInt32Vector(in, MAX_ROTATION_OFFSETS);
  // Has to run before the first assignment to this record, since offsets that were read without
  // error can still be refused here.
  checkRotationOffsets(loaded.rotationOffsets);
  // The Saveable part (no storage: measures allow none) is not copied.
  for (const Int64Field& f : int64Fields())
    this->*f.member = loaded.*f.member;
  throughput = loaded.throughput;
  for (const Int32Field& f : int32Fields())
    this->*f.member = loaded.*f.member;
  rotationOffsets = std::move(loaded.rotationOffsets);
}

// Prefix and key are joined as they are: the prefix "a." gives "a.latency". Fields that were not
// estimated are written too, as -1, because fromJson asks for every key.
void ModelMeasures::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  for (const Int64Field& f : int64Fields())
    jw.setInt64(prefix + f.jsonKey, this->*f.member);
  jw.setDouble(prefix + "throughput", throughput);
  for (const Int32Field& f : int32Fields())
    jw.setInt(prefix + f.jsonKey, this->*f.member);
}

void ModelMeasures::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Every getter runs on this copy before the first assignment below, which is what keeps the
  // record intact when one of them throws.
  ModelMeasures loaded(*this);
  for (const Int64Field& f : int64Fields())
    loaded.*f.member = jw.getInt64(prefix + f.jsonKey);
  loaded.throughput = jw.getDouble(prefix + "throughput");
  for (const Int32Field& f : int32Fields())
    loaded.*f.member = jw.getInt(prefix + f.jsonKey);
  for (const Int64Field& f : int64Fields())
    this->*f.member = loaded.*f.member;
  throughput = loaded.throughput;
  for (const Int32Field& f : int32Fields())
    this->*f.member = loaded.*f.member;
}

void ModelMeasures::printMeasure(std::ostream& out,
                                 const std::string& label,
                                 int64_t value)
{
  if (value == -1)
    return;
  // One divisor serves both units: microseconds to seconds, and bytes to megabytes of 1,000,000
  // bytes. The cast keeps the fraction that integer division would drop, so 2500000 prints as 2.50
  // in debugPrint's format.
  out << label << ": " << static_cast<double>(value) / 1000000 << std::endl;
}

void ModelMeasures::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Model measures", title);
  out << std::endl;
  // Has to stand before the format changes below, or it would save fixed notation and precision 2
  // as the format to restore.
  StreamFormatGuard guard(out);
  out << std::fixed;
  out.precision(2);
  out << "Required bootstrap operations: " << bootstraps << std::endl;
  const std::vector<Int64Field>& fields = int64Fields();
  for (size_t i = 0; i < FIRST_MEMORY_FIELD; ++i)
    printMeasure(out, fields[i].label, this->*fields[i].member);
  // Already in samples per second, so it is printed directly; printMeasure would divide it by
  // 1000000.
  if (throughput != -1.0)
    out << "Estimated throughput (samples/s): " << throughput << std::endl;
  for (size_t i = FIRST_MEMORY_FIELD; i < FIRST_LATENCY_FIELD; ++i)
    printMeasure(out, fields[i].label, this->*fields[i].member);
  // The end-to-end latency decides for the whole group: while it is -1, the client, server and
  // upload times stay hidden even if they hold values. Once it is set, printMeasure still skips
  // the single ones at -1.
  if (latency != -1)
    for (size_t i = FIRST_LATENCY_FIELD; i < fields.size(); ++i)
      printMeasure(out, fields[i].label, this->*fields[i].member);
}

} // namespace kestrova
