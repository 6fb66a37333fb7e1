#ifndef KESTROVA_CIRCUIT_MULTIGPUUTILS_H_
#define KESTROVA_CIRCUIT_MULTIGPUUTILS_H_

#include <atomic>
#include <functional>
#include <string>

namespace kestrova {
namespace circuit {

/// Worker processes of a run over several GPUs: forking them and the names
/// of the files through which they receive the context, the circuit's
/// encrypted constants and the input (all in the output directory, named
/// by a decimal number, the context id of the run).
class MultiGpuUtils
{
public:
  MultiGpuUtils() = delete;

  /// Forks a child process for a part of the work; what names it in errors
  /// ("the process of worker GPU0"). Returns true in the child, which is the
  /// forking thread alone, dies with the thread that forked it
  /// (PR_SET_PDEATHSIG) and must end through runChildPart. Returns false in
  /// the parent once the child has reported its part done and ended with
  /// status 0.
  ///
  /// Any other end is std::runtime_error "Error in child process: " + what
  /// + the cause: "failed: <the child's error>", "ended with status <s>
  /// before its part was done" (whatever s, 0 included), "was killed by
  /// signal <n> before its part was done". A failed fork is "Failed to
  /// fork: could not start " + what + ": <reason>"; a failed wait "Internal
  /// error after fork".
  ///
  /// With a stop flag, the parent polls for the child every millisecond
  /// and, once the flag is raised, kills the child and reaps it ("Error in
  /// child process: " + what + " was stopped with the run", unless the
  /// child had reported its own error).
  static bool forkAndWaitForChild(const std::atomic<bool>* stop = nullptr,
                                  const std::string& what = "the child process");

  /// Ends a child of forkAndWaitForChild: runs part, reports to the parent
  /// that it was done or the error it threw, flushes the standard streams
  /// and ends the process (_exit, status 0 or 1). Never returns.
  [[noreturn]] static void runChildPart(const std::function<void()>& part);

  /// Output directory + "/tmp_context_" + i + ".bin": a saved context with keys.
  static std::string getContextFileName(int i);
  /// Output directory + "/tmp_secret_key_" + i + ".bin" (reserved).
  static std::string getSecretKeyFileName(int i);
  /// Output directory + "/tmp_input_" + i + ".bin": the run's input tile tensor.
  static std::string getInputFileName(int i);
  /// Output directory + "/tmp_constants_" + i + ".bin": the saved constants cache.
  static std::string getConstantsFileName(int i);
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_MULTIGPUUTILS_H_
