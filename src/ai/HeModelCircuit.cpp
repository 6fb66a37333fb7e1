// Circuit mode of encrypted models: the model is recorded once on a circuit
// context, the circuit optimised, its constants cached and encrypted, and
// the circuit scheduled onto workers and run by a runner.

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "hebase/FileUtils.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "circuit/BuildMtileOnCpuScheduler.h"
#include "circuit/CircuitOptimizerAddScalar0.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/CircuitOptimizerMoveSetCI.h"
#include "circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "circuit/CircuitOptimizerRotationDependency.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/DevicePreservingRecordedScheduler.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/MultiGpuUtils.h"
#include "circuit/PingPongScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "circuit/SingleThreadRecordedScheduler.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/HeContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/InternalFlags.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"

namespace kestrova {

namespace {

// Writes the saved circuit to path, owner-only (it holds the model's
// constants in the clear), through the library's safe writer: a failed write
// leaves nothing behind and a link at path is refused, never followed.
void writeCircuitFile(const std::string& path, const circuit::Circuit& c)
{
  FileSafeWriteOptions options;
  options.ownerOnly = true;
  options.sync = true;
  FileUtils::writeFileSafely(path, [&](std::ostream& out) { c.save(out); }, options);
}

// The scheduler of a strategy name.
std::unique_ptr<circuit::AbstractScheduler> makeScheduler(
    const std::string& strategy,
    const HeContext& he)
{
  using namespace circuit;
  // Names are matched exactly, and an empty name is a valid choice that gives the single-thread
  // scheduler. A name matched by no branch ends in the throw below, so a new strategy needs its
  // own branch here.
  if (strategy.empty())
    return std::make_unique<SingleThreadRecordedScheduler>();
  if (strategy == "dev_pres")
    return std::make_unique<DevicePreservingRecordedScheduler>(false);
  if (strategy == "gpu_mem")
    return std::make_unique<DevicePreservingRecordedScheduler>(true);
  if (strategy == "heft")
    return std::make_unique<HeftScheduler>(he, VERBOSITY_REGULAR);
  if (strategy == "emb")
    return std::make_unique<EmbarrassinglyParallelScheduler>();
  if (strategy == "mtiles_on_cpu")
    return std::make_unique<BuildMtileOnCpuScheduler>(he.slotCount());
  if (strategy == "ping_pong")
    return std::make_unique<PingPongScheduler>();
  throw std::runtime_error(
      "HeModel::initCircuit - unrecognized circuit scheduling strategy. Given "
      "strategy: " +
      strategy);
}

} // namespace

// Runs inside initRegularOrCircuit, which has already set fitMode, profile and mode and undoes the
// initialisation if this throws. A second model, the recorder, predicts once on a context that
// imitates the real one, and the operations it performs become the circuit. The later steps rely
// on their order: optimise, collect the constants, encrypt them, schedule, then build the runner.
void HeModel::initCircuit(const PlainModel& plain, const PlainInputs& inputs)
{
  if (fitMode)
    throw std::runtime_error(
        "Fit is not yet supported for a model with circuit optimization");
  // The extra context must be present exactly when two or more GPU workers are asked for. A single
  // GPU worker counts as the ordinary case and must come without it.
  const int g = profile.getCircuitGpuWorkers();
  if (g < 2)
    always_assert(nonMockupContext == nullptr);
  else
    always_assert(nonMockupContext != nullptr);

  CircuitContext rec;
  rec.imitate(getHeContext());
  const bool verbose = isVerbose();
  if (verbose) {
    std::cout << "Starting to record circuit." << std::endl;
    std::cout << "Circuit context imitates:" << std::endl;
    getHeContext().printSignature(std::cout);
  }
  // The recorder gets a copy of the profile with circuit optimisation off, so that its own
  // initialisation takes the regular init branch. With the setting left on it would come back into
  // initCircuit and start another recording.
  HeProfile recordProfile = profile;
  recordProfile.setNoCircuitOptimization();
  circuit::Circuit circ;
  {
    std::shared_ptr<HeModel> recorder = plain.getEmptyHeModel(rec);
    // encode and encodeEncrypt each refuse a profile of the other kind, so the call has to follow
    // the profile's encryption setting.
    if (profile.getIsModelEncrypted())
      recorder->encodeEncrypt(plain, recordProfile, inputs);
    else
      recorder->encode(plain, recordProfile, inputs);
    EncryptedData data(rec);
    circuitIoEncoder = std::make_shared<ModelIoEncoder>(*recorder);
    circuitIoEncoder->encodeEncryptRandomInputs(data, 1);
    // The recorder's metadata replaces what initRegularOrCircuit filled in beforehand. predict
    // later reads the batch dimensions of the inputs and outputs from it.
    inputsHeTensorMetadata = recorder->getInputsHeTensorMetadata();
    outputsHeTensorMetadata = recorder->getOutputsHeTensorMetadata();
    if (data.getNumBatches() != 1)
      throw std::runtime_error(
          "INTERNAL error: circuit optimization is currently only supported for "
          "a model with a single batch of inputs for predict, "
          "\"ModelIoEncoder::encodeEncryptRandomInputs\" violates this");
    if (data.getBatch(0).getNumItems() != 1)
      throw std::runtime_error(
          "Circuit optimization is currently only supported for a model with a "
          "single input for predict");

    const InternalFlags& flags = kestrovaInternalFlags();
    const std::string path = flags.cachedCircuitPath();
    // Loading wins over saving: with both flags set the file is read and not rewritten. The
    // encoder and the metadata come from the recorder in either case; what loading skips is the
    // recorded prediction.
    if (flags.cachedCircuitLoad()) {
      std::cout << "Loading circuit from file '" << path << "' . . ."
                << std::endl;
      circ.loadFromFile(path);
    } else {
      std::shared_ptr<const CTileTensor> input = data.getFirstItem();
      // The labels "input" and "output" are the names runCircuit later hands to the runner. Inputs
      // of the circuit without a label are collected as constants further down, so the model's
      // input must be labelled here.
      rec.labelCtxt(*input, "input");
      const COutputs out = recorder->predict({input});
      rec.labelCtxt(*out.at(0), "output");
      rec.flush();
      circ = rec.circuit;
      if (flags.cachedCircuitSave()) {
        std::cout << "Saving circuit to file '" << path << "' . . ."
                  << std::endl;
        // The circuit is saved before optimisation, so a loaded circuit and a fresh one go through
        // the same passes below.
        writeCircuitFile(path, circ);
      }
    }
  }

  const Verbosity v = verbose ? VERBOSITY_LOW : VERBOSITY_NONE;
  if (verbose)
    circ.printStats(std::cout);
  circuit::CircuitOptimizerMoveSetCI(getHeContext(), v).optimize(circ);
  circuit::CircuitOptimizerMergeNodes(v).optimize(circ);
  circuit::CircuitOptimizerRotationDependency(v).optimize(circ);
  circuit::CircuitOptimizerReplaceMulWithSqr(v).optimize(circ);
  circuit::CircuitOptimizerAddScalar0(v).optimize(circ);
  if (verbose) {
    std::cout << "Post optimization statistics" << std::endl;
    circ.printStats(std::cout);
  }
  // Constants are collected after the passes, so that the cache holds what the optimised circuit
  // takes as input rather than what was first recorded.
  circ.saveUnlabeledInputs(ctxtCache.get(), true);
  circ.reuseParams(true);

  // The fork comes before the parent encrypts its cache, so the child starts from constants this
  // function has not yet encrypted. The child works on its own copy of the memory: pointing
  // ctxtCache at the clone there leaves the parent's cache as it was.
  if (g >= 2 && circuit::MultiGpuUtils::forkAndWaitForChild(
                    nullptr, "the process that encrypts the constants of the GPU workers")) {
    // The child prepares the constants of the GPU worker processes and
    // ends without returning into the caller's code.
    circuit::MultiGpuUtils::runChildPart([&] {
      std::shared_ptr<HeContext> clone = nonMockupContext->clone();
      clone->setCudaDeviceId(std::nullopt);
      // Both file names derive from the id of the model's own context, not the clone's. The
      // context file must already exist at this point, since the clone loads it.
      const int id = getHeContext().getContextId();
      clone->loadFromFile(circuit::MultiGpuUtils::getContextFileName(id));
      ctxtCache->setHeContext(*clone);
      ctxtCache->encrypt();
      ctxtCache->saveToFile(circuit::MultiGpuUtils::getConstantsFileName(id));
    });
  }
  ctxtCache->encrypt();

  std::vector<circuit::WorkerMetadata> workers;
  // GPU workers come first, then CPU workers, each kind numbered from 0. With g = 2 and 4 threads
  // the list holds six workers: GPU 0 and 1, then CPU 0 to 3.
  for (int i = 0; i < g; ++i)
    workers.emplace_back(DEVICE_GPU, i, profile.getCircuitGpuMemoryLimit());
  int n = profile.getCircuitNumThreads();
  // A negative thread count stands for the number ParallelUtils reports, while 0 gives no CPU
  // workers.
  if (n < 0)
    n = ParallelUtils::getNumThreads();
  for (int i = 0; i < n; ++i)
    workers.emplace_back(DEVICE_CPU, i, profile.getCircuitMemoryLimit());
  std::unique_ptr<circuit::AbstractScheduler> scheduler =
      makeScheduler(profile.getCircuitSchedulingStrategy(), getHeContext());
  if (g >= 2 && !scheduler->supportsMultipleGpus())
    throw std::runtime_error(
        "HeModel::initCircuit - circuit scheduling strategy does not support "
        "multiple GPUs");
  scheduler->compute(*schedule, circ, workers);
  // The encoder was built from the recorder, which lived on rec, a local of this function. It has
  // to be moved to the model's context before rec goes away.
  circuitIoEncoder->setHeContext(getHeContext());
  initCircuitRunner();
}

std::shared_ptr<circuit::Runner> HeModel::makeRunner(
    const HeProfile& p,
    const circuit::Schedule& sched,
    const circuit::CtxtCacheMem& cache) const
{
  auto r = std::make_shared<circuit::Runner>(getHeContext(), sched);
  if (p.getCircuitGpuWorkers() > 1)
    r->setNonMockupContext(nonMockupContext);
  // The constants must already be encrypted in the cache, and they are handed over before preRun,
  // the last step before the runner is returned.
  r->fillUnlabeledData(cache);
  if (hyperParams.verbose())
    r->setVerbosity(VERBOSITY_REGULAR);
  r->preRun();
  return r;
}

void HeModel::initCircuitRunner()
{
  // initCircuit calls this while initialisation is still going on; the check can pass then because
  // initRegularOrCircuit marks the model before it starts the work.
  validateCircuitInit();
  runner = makeRunner(profile, *schedule, *ctxtCache);
}

std::shared_ptr<CTileTensor> HeModel::runCircuit(const CTileTensor& input) const
{
  validateCircuitInit();
  // The batch must fit in one tile along its dimension. With a tile size of 16, 10 samples take
  // one tile and are accepted, while 20 take two and are reported as an error.
  if (mode.hasInputsBatchDim()) {
    const int b = *mode.getInputsBatchDim();
    if (input.getShape().getDim(b).getExternalSize() != 1)
      input.getShape().reportError(
          "Circuit optimization can be used only with number of elements not "
          "exceeding the batch size",
          b);
  }
  // One call of the runner: predictions from several threads run one after
  // another, each on its own input.
  auto res = std::make_shared<CTileTensor>(getHeContext());
  runner->run("input", input, "output", *res);
  return res;
}

void HeModel::outputCircuitTimeStatsPerLayer(std::ostream& out) const
{
  // A model not initialised as a circuit has no runner to ask, so the call returns quietly instead
  // of throwing.
  if (!circuitInitialized)
    return;
  std::cout << "PRINT TIME STAT PER LAYER" << std::endl;
  runner->outputTimeStatsPerEra(out);
}

} // namespace kestrova
