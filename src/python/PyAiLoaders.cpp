// Module functions that load saved statistic outputs, encrypted models and
// model IO encoders onto a given context, as their most-derived Python class.

#include <memory>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/statistic/StatisticOutput.h"
#include "python/PyBindings.h"
#include "python/PyContextLoaders.h"

namespace kestrova {
namespace python {

void bindAiLoadFunctions(py::module_& m)
{
  defContextLoaders(m, "statistic_output", "StatisticOutput", &loadStatisticOutput,
                    &loadStatisticOutputFromFile);
  defContextLoaders(m, "he_model", "HeModel", &loadHeModel, &loadHeModelFromFile);
  defContextLoaders(m, "io_encoder", "ModelIoEncoder", &loadIoEncoder, &loadIoEncoderFromFile);
}

} // namespace python
} // namespace kestrova
