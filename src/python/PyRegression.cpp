// Logistic regression and the encrypted linear-regression estimator from Python: the two enumerations that
// parameterise them, the encrypted and plain logistic-regression models and the estimator.

#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "ai/HeModel.h"
#include "ai/PlainModel.h"
#include "ai/logistic_regression/LRActivationType.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyModelConstructors.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

// Registers the estimator, which is used in three steps: encode_encrypt turns xTrain and yTrain
// into tile tensors, fit_multiple_linear_regression works on those, and decrypt_decode_phi gives
// the coefficients as plain numbers. The last step has a result only after fitting.
void bindLinearRegressionEstimator(py::module_& m)
{
  // In the call policy of the constructor the numbers follow pybind11's keep_alive: 1 is the
  // estimator being constructed and 2 is the argument he. They must be adjusted if a parameter is
  // ever put before he.
  py::class_<LinearRegressionEstimator, SaveableBasic, std::shared_ptr<LinearRegressionEstimator>>(
      m, "LinearRegressionEstimator", "A class for fitting a linear-regression model on encrypted data.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Constructs an empty estimator.

:param he: The HE context.
:type he: HeContext
)doc").c_str())
      .def(
          "fit_multiple_linear_regression",
          [](LinearRegressionEstimator& self, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // A vector of shared_ptr<CTileTensor> does not convert to a vector of shared_ptr<const
            // CTileTensor>, although the single pointers do. The iterator constructor converts
            // them one by one. Only pointers are copied, so the tensors stay shared with the
            // Python objects and the order of the inputs is kept.
            self.fitMultipleLinearRegression(
                std::vector<std::shared_ptr<const CTileTensor>>(inputs.begin(), inputs.end()));
          },
          py::arg("inputs"),
          methodDocstring(R"doc(Fits on encrypted inputs (xTrain and yTrain), for more than one variable.

:param inputs: The inputs, as encode_encrypt of this class returns them (or items of a list:
    the estimator keeps copies of those).
:type inputs: List[CTileTensor]
)doc").c_str())
      .def(
          "encode_encrypt",
          [](const LinearRegressionEstimator& self, const std::vector<DoubleArray>& inputs) {
            // This vector is an output argument that encodeEncrypt fills. If the conversion of the
            // arrays or the encryption throws, the function is left before the Python list exists,
            // so the caller never sees a partial result.
            std::vector<std::shared_ptr<const CTileTensor>> encrypted;
            self.encodeEncrypt(encrypted, numpyToDoubleTensors(inputs));
            py::list res;
            for (const std::shared_ptr<const CTileTensor>& t : encrypted) {
              // The cast drops const so that the pointer has the holder type CTileTensor is
              // exposed with. It shares ownership with the element of encrypted, so the tensor
              // survives when that vector is destroyed on return, and no ciphertext is copied.
              py::object item = py::cast(std::const_pointer_cast<CTileTensor>(t));
              // The tie is made per item because the call returns a list. A keep_alive policy on
              // the result would act on the list itself, which Python cannot reference weakly, and
              // not on the tensors that are later taken out of it.
              tieObjectToItsContext(item);
              res.append(item);
            }
            return res;
          },
          py::arg("inputs"),
          methodDocstring(R"doc(Encodes and encrypts plain inputs.

:param inputs: Two arrays: xTrain and yTrain.
:type inputs: List[numpy.ndarray[numpy.float64]]
:return: The two encrypted inputs, in input order.
:rtype: List[CTileTensor]
:raises ValueError: If the list does not hold two inputs.
)doc").c_str())
      .def("set_inverse_approximation_precision", &LinearRegressionEstimator::setInverseApproximationPrecision,
           py::arg("precision"),
           methodDocstring(R"doc(Sets the precision of the inverse approximation; a higher precision increases
accuracy and running time.

:param precision: The precision.
:type precision: int
)doc").c_str())
      .def("decrypt_decode_phi", &LinearRegressionEstimator::decryptDecodePhi,
           methodDocstring(R"doc(Decrypts and decodes the coefficients computed by fitting.

:rtype: List[float]
)doc").c_str());
}

// Registers the enumerations before the models so that the help of get_activation shows
// LRActivation. HeModel and PlainModel are bases and must already be registered.
void bindLogisticRegression(py::module_& m)
{
  // DEFAULT is a second name for SIGMOID_POLY_9, so the two compare equal, and a value set as
  // DEFAULT prints as SIGMOID_POLY_9, the name entered first. Without export_values, general names
  // such as NONE, SIGN and DEFAULT stay inside LRActivation.
  py::enum_<LRActivationType>(m, "LRActivation", "Types of logistic regression activation functions.")
      .value("SIGMOID_POLY_3", SIGMOID_POLY_3)
      .value("SIGMOID_POLY_7", SIGMOID_POLY_7)
      .value("SIGMOID_POLY_9", SIGMOID_POLY_9)
      .value("SIGN", SIGN)
      .value("NONE", NO_ACTIVATION)
      .value("DEFAULT", SIGMOID_POLY_9);

  py::enum_<LRDistribution>(m, "LRDistribution", "Types of linear regression input distributions.")
      .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
      .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
      .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);

  // The class object gets a name here, unlike the other classes, because bindHeModelConstructors
  // needs it as an argument before the chain of methods continues.
  py::class_<LogisticRegression, HeModel, std::shared_ptr<LogisticRegression>> lr(
      m, "LogisticRegression", "An encrypted logistic-regression model that supports training and inference.");
  bindHeModelConstructors(lr, "A constructor from an HeContext; constructs an empty object.");
  lr.def("get_activation", &LogisticRegression::getActivation,
           methodDocstring(R"doc(Returns the activation used in prediction.

:rtype: LRActivation
)doc").c_str())
      .def("get_negate_sigmoid", &LogisticRegression::getNegateSigmoid,
           methodDocstring(R"doc(Returns whether the input of the activation is negated before the activation
is applied.

:rtype: bool
)doc").c_str())
      .def("get_num_features", &LogisticRegression::getNumFeatures,
           methodDocstring(R"doc(Returns the number of columns in the data.

:rtype: int
)doc").c_str());

  // The plain model can be constructed empty, without an HE context. Weights and bias both pass
  // through doubleTensorToNumpy, so even the bias arrives in Python as an array and not as a
  // float.
  py::class_<LogisticRegressionPlain, PlainModel, std::shared_ptr<LogisticRegressionPlain>>(
      m, "LogisticRegressionPlain", "The plaintext representation of a logistic-regression model.")
      .def(py::init<>())
      .def("get_activation", &LogisticRegressionPlain::getActivation,
           methodDocstring(R"doc(Returns the activation used in plain prediction.

:rtype: LRActivation
)doc").c_str())
      .def(
          "get_weights", [](const LogisticRegressionPlain& self) { return doubleTensorToNumpy(self.getWeights()); },
          methodDocstring(R"doc(Returns the model weights.

:rtype: numpy.ndarray[numpy.float64]
)doc").c_str())
      .def(
          "get_bias", [](const LogisticRegressionPlain& self) { return doubleTensorToNumpy(self.getBias()); },
          methodDocstring(R"doc(Returns the model bias.

:rtype: numpy.ndarray[numpy.float64]
)doc").c_str());
}

} // namespace python
} // namespace kestrova
