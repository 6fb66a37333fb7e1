#ifndef KESTROVA_HEBASE_LATTICPP_LATTIGOLIBRARY_H_
#define KESTROVA_HEBASE_LATTICPP_LATTIGOLIBRARY_H_

#include <string>

#include "hebase/latticpp/LattigoCApi.h"

namespace kestrova {
namespace latticpp {

/// The C functions of the Lattigo bridge (liblattigo.so), opened with dlopen.
///
/// The library does not link the bridge: opening it starts Go's runtime and
/// its threads, and a process that has them cannot fork safely (a child
/// forked afterwards blocks forever in its first call into Go). So the
/// process's bridge is opened on the first Lattigo call (get()), from the file
/// beside the library's own shared object, and a process that never uses the
/// Lattigo backend never starts a Go runtime. A child forked before that first
/// use opens the bridge itself and works normally; in a child forked from a
/// process that had opened it, every Lattigo call throws at once.
///
/// Thread-safe. A bridge, once opened, stays open for the life of the process
/// (a Go runtime cannot be unloaded).
class LattigoLibrary
{
public:
  /// Opens the bridge at path and looks up every function of
  /// KESTROVA_LATTIGO_FUNCTIONS. Throws std::runtime_error naming the file and
  /// the loader's message if the file cannot be opened or lacks a function.
  /// Calls through an object made here are not guarded against fork: the
  /// library itself only uses get().
  explicit LattigoLibrary(const std::string& path);

  LattigoLibrary(const LattigoLibrary&) = delete;
  LattigoLibrary& operator=(const LattigoLibrary&) = delete;

  /// The process's bridge, opened from defaultPath() on the first call.
  /// Throws std::runtime_error if this process was forked from one that had
  /// opened it (or was opening it), or if it cannot be opened (a later call
  /// tries again).
  static const LattigoLibrary& get();

  /// The process's bridge if it is open and usable in this process, otherwise
  /// nullptr. Never opens it and never throws: for releasing references.
  static const LattigoLibrary* getIfOpen() noexcept;

  /// Whether this process has opened the process's bridge (or started to),
  /// itself or through the process it was forked from.
  static bool isOpen() noexcept;

  /// The file of the process's bridge: liblattigo.so in the directory of the
  /// shared object that holds this library (the build directory, or the
  /// installed library directory), as it was when the library loaded, with
  /// symbolic links resolved.
  static std::string defaultPath();

  const std::string& getPath() const { return path; }

#define KESTROVA_LATTIGO_MEMBER(ret, name, params) ret(*name) params = nullptr;
  KESTROVA_LATTIGO_FUNCTIONS(KESTROVA_LATTIGO_MEMBER)
#undef KESTROVA_LATTIGO_MEMBER

private:
  std::string path;
};

} // namespace latticpp
} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTICPP_LATTIGOLIBRARY_H_
