#ifndef SRC_HEBASE_HEBACKENDNAMES_H_
#define SRC_HEBASE_HEBACKENDNAMES_H_

#include <string>

namespace kestrova {

// Library and scheme names returned by the backends' getLibraryName() and
// getSchemeName(). The registry key of a backend is "<library>_<scheme>"
// (for example SEAL_CKKS or Mockup_Mockup).

inline const std::string HE_LIBRARY_SEAL = "SEAL";
inline const std::string HE_LIBRARY_HEAAN = "HEaaN";
inline const std::string HE_LIBRARY_TALIX = "TALIX";
inline const std::string HE_LIBRARY_OPENFHE = "OpenFHE";
inline const std::string HE_LIBRARY_LATTIGO = "Lattigo";
inline const std::string HE_LIBRARY_MOCKUP = "Mockup";
inline const std::string HE_LIBRARY_EMPTY = "Empty";
inline const std::string HE_LIBRARY_CIRCUIT = "Circuit";

inline const std::string HE_SCHEME_CKKS = "CKKS";
inline const std::string CKKS_SCHEME_NAME = HE_SCHEME_CKKS;
inline const std::string HE_SCHEME_TFHE = "TFHE";
inline const std::string HE_SCHEME_BGV = "BGV";
inline const std::string HE_SCHEME_MOCKUP = "Mockup";
inline const std::string HE_SCHEME_EMPTY = "Empty";
inline const std::string HE_SCHEME_CIRCUIT = "Circuit";

} // namespace kestrova

#endif /* SRC_HEBASE_HEBACKENDNAMES_H_ */
