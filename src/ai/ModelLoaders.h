#ifndef KESTROVA_AI_MODELLOADERS_H_
#define KESTROVA_AI_MODELLOADERS_H_

#include <iosfwd>
#include <memory>
#include <string>

namespace kestrova {

class EncryptedData;
class HeContext;
class HeModel;
class ModelIoEncoder;
class StatisticOutput;

/// Loading of saved objects whose concrete class the caller does not know:
/// each function loads any registered class bound to he and returns it as
/// the expected type, or throws std::runtime_error "Expected input to contain
/// an object of type <expected>. Instead found <class>". Errors of the
/// loading itself (header, version, context id, unregistered class, "Failed
/// to open file <path>") pass unchanged.

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::istream& in);
std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& path);

/// Any encrypted model type.
std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in);
std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he,
                                             const std::string& path);

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he,
                                              std::istream& in);
std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he,
                                                      const std::string& path);

/// Any statistics result: HeatmapOutput, HistogramOutput, SimpleStatsOutput
/// or StatisticOutputs.
std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he,
                                                     std::istream& in);
std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he,
                                                             const std::string& path);

} // namespace kestrova

#endif // KESTROVA_AI_MODELLOADERS_H_
