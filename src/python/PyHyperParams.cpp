// The parameter sets of the model framework from Python: the training parameters (FitHyperParams) and the
// parameters every plain model is created with (PlainModelHyperParams), each key a property in snake case
// that reads and writes exactly the library accessor of its key.

#include <cstddef>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "ai/FitHyperParams.h"
#include "ai/PlainModelHyperParams.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

namespace {

using Params = PlainModelHyperParams;
using ParamsClass = py::class_<Params, std::shared_ptr<Params>>;

/// A read-write property of one key of a parameter set: get and set are the library accessors of that key,
/// for every value type the keys have (bool, int, float, str, the optional fit batch size and the two
/// regression enumerations).
template <class Class, class Owner, class Value, class SetArg>
void keyProperty(Class& c,
                 const char* name,
                 Value (Owner::*get)() const,
                 void (Owner::*set)(SetArg),
                 const char* doc)
{
  // Owner is deduced apart from Class, so an accessor declared in a base class of the bound type
  // can be passed too; pybind11 then calls it on the bound type. Value and SetArg are separate as
  // well, so a getter that returns std::string can pair with a setter that takes const
  // std::string&. The getter has to be const, and the setter has to return void and take one
  // argument, or the call does not compile. Conversion happens at each access: assigning a value
  // that does not convert raises TypeError before the setter runs.
  c.def_property(name, get, set, doc);
}

// Registers the training parameters as a class of their own, so that what Python reads from
// fit_hyper_params of PlainModelHyperParams is an object with these properties. No constructor is
// bound here, so calling FitHyperParams() from Python fails; an instance is reached through a C++
// object that holds one.
void bindFitHyperParams(py::module_& m)
{
  // The shared_ptr holder is needed by the fit_hyper_params getter, which returns a
  // shared_ptr<FitHyperParams>. With pybind11's default unique_ptr holder that pointer could not
  // be adopted, and with it would go the tie to the owning set.
  py::class_<FitHyperParams, std::shared_ptr<FitHyperParams>> c(m, "FitHyperParams",
                                                                "Hyper parameters common to most fitting algorithms.");
  // The value passes through std::optional: None in Python is an empty optional in C++ and a
  // number a filled one, so None and 0 stay distinct.
  keyProperty(c, "fit_batch_size", &FitHyperParams::fitBatchSize, &FitHyperParams::setFitBatchSize,
                 "Size of the batches used when training by stochastic gradient descent; None means that batch "
                 "size does not apply or that the data is not divided into batches.");
  keyProperty(c, "learning_rate", &FitHyperParams::learningRate, &FitHyperParams::setLearningRate,
                 "Learning rate for training.");
  keyProperty(c, "number_of_iterations", &FitHyperParams::numberOfIterations,
                 &FitHyperParams::setNumberOfIterations, "Number of iterations in training (within each epoch).");
  keyProperty(c, "number_of_epochs", &FitHyperParams::numberOfEpochs, &FitHyperParams::setNumberOfEpochs,
                 "Number of epochs in training.");
}

// Two keys of the same value type have accessors of the same type, so a getter paired with another
// key's setter still compiles; check both names when adding a line. Two members do not go through
// keyProperty: fit_hyper_params, which exposes an embedded object, and phi, which crosses as a
// numpy array through set_phi and get_phi.
void bindPlainModelHyperParams(py::module_& m)
{
  // The shared_ptr holder lets the fit_hyper_params getter receive its owner as a
  // shared_ptr<Params>, from which it builds the pointer to the embedded set.
  ParamsClass c(m, "PlainModelHyperParams", "A struct for the hyperparameters of the plain AI model.");
  // load has one overload for a file name and one for a stream, so a bare &Params::load would be
  // ambiguous and overload_cast picks the first; load_from_buffer reaches the other. The
  // temporaries behind c_str() live until the end of the whole chained statement, and pybind11
  // copies each docstring while def runs, so no pointer into them is kept.
  c.def(py::init<>(), methodDocstring("A constructor, constructs an empty object.\n").c_str())
      .def("load", py::overload_cast<const std::string&>(&Params::load), py::arg("file"),
           methodDocstring(R"doc(Loads the object from a JSON file.

The file's keys are read into fit_hyper_params and into this object; keys absent
from the file keep their values.

:param file: The file name.
:type file: str
)doc").c_str())
      .def(
          "load_from_buffer",
          [](Params& self, const py::bytes& buffer) {
            // fromBytes copies by length, not up to a terminating zero, so a zero byte does not
            // cut the buffer short. The stream then reads its own copy, independent of the Python
            // object.
            std::istringstream in(fromBytes(buffer));
            // An exception thrown by load passes through the lambda to pybind11, which turns
            // std::invalid_argument into ValueError and std::runtime_error into RuntimeError. The
            // keys are read into self in place, and Python gets None back.
            self.load(in);
          },
          py::arg("buffer"),
          methodDocstring(R"doc(Loads the object from a JSON buffer: its first line holds the keys of
fit_hyper_params, its second line those of this object.

:param buffer: The buffer.
:type buffer: bytes
:raises ValueError: If a line holds a key its set does not know.
)doc").c_str());
  keyProperty(c, "verbose", &Params::verbose, &Params::setVerbose, "Verbosity flag.");
  keyProperty(c, "trainable", &Params::trainable, &Params::setTrainable,
              "Whether the plain model allows calling fit().");
  // Reading and assigning behave differently. After f = p.fit_hyper_params, setting
  // f.learning_rate = 0.1 changes p itself, because f points at the member inside p. After
  // p.fit_hyper_params = g, that same member holds a copy of g's values: later changes to g do not
  // reach p, while f shows the new values. The getter takes a shared_ptr and not a plain Params&
  // because the aliasing constructor needs the owner's reference count; a bare pointer to the
  // member would dangle once p is collected.
  c.def_property(
      "fit_hyper_params",
      [](const std::shared_ptr<Params>& self) {
        // The embedded set itself, sharing its owner's ownership: changes through it reach the owner, and
        // it keeps the owner alive.
        return std::shared_ptr<FitHyperParams>(self, &self->fitHyperParams);
      },
      [](Params& self, const FitHyperParams& value) { self.fitHyperParams = value; },
      "Hyper parameters common to most fitting algorithms. Assigning copies the given set.");
  keyProperty(c, "init_random_weights", &Params::initRandomWeights, &Params::setInitRandomWeights,
              "Initialize the plain model with random weights.");
  // Each limit is assigned by its own call, so the pair changes in two steps. Moving from [-1, 1)
  // to [2, 3) lower limit first passes through a lower limit of 2 with an upper limit of 1;
  // assigning the upper limit first keeps the range ordered throughout.
  keyProperty(c, "min_rand_value", &Params::minRandValue, &Params::setMinRandValue,
              "Lower limit of the random values (with init_random_weights).");
  keyProperty(c, "max_rand_value", &Params::maxRandValue, &Params::setMaxRandValue,
              "Upper limit of the random values (with init_random_weights).");
  keyProperty(c, "sparse_rate", &Params::sparseRate, &Params::setSparseRate,
              "Rate of random values set to zero, in [0, 1]: 0 sets none, 0.3 sets about 30% to zero and gives "
              "the other 70% values in [min, max).");
  keyProperty(c, "number_of_features", &Params::numberOfFeatures, &Params::setNumberOfFeatures,
              "Number of features in an input sample; -1 means that the model file determines it.");
  keyProperty(c, "model_subclass", &Params::modelSubclass, &Params::setModelSubclass,
              "Names a specific model type, for example a specific class of neural-network architecture.");
  // The value is an enumeration, which needs a Python form known to pybind11 by the time a script
  // reads or assigns the property. Defining the property does not check this; a missing
  // registration shows up only at the access. The same holds for linear_regression_distribution_x.
  keyProperty(c, "logistic_regression_activation", &Params::logisticRegressionActivation,
              &Params::setLogisticRegressionActivation, "Activation used in logistic regression.");
  keyProperty(c, "number_of_classes", &Params::numberOfClasses, &Params::setNumberOfClasses, "Number of classes.");
  // A null doc leaves the property without help text; reading and assigning work as for the other
  // keys.
  keyProperty(c, "use_linear_regression_estimator", &Params::useLinearRegressionEstimator,
              &Params::setUseLinearRegressionEstimator, nullptr);
  keyProperty(c, "linear_regression_distribution_x", &Params::linearRegressionDistributionX,
              &Params::setLinearRegressionDistributionX,
              "Distribution type of the X values in linear regression training.");
  keyProperty(c, "linear_regression_min_x", &Params::linearRegressionMinX, &Params::setLinearRegressionMinX,
              "Minimum of the X values in linear regression training with uniform or unknown distribution.");
  keyProperty(c, "linear_regression_max_x", &Params::linearRegressionMaxX, &Params::setLinearRegressionMaxX,
              "Maximum of the X values in linear regression training with uniform or unknown distribution.");
  keyProperty(c, "linear_regression_mean_x", &Params::linearRegressionMeanX, &Params::setLinearRegressionMeanX,
              "Mean of the X values in linear regression training with uniform or unknown distribution.");
  keyProperty(c, "linear_regression_std_x", &Params::linearRegressionStdX, &Params::setLinearRegressionStdX,
              "Standard deviation of the X values in linear regression training with uniform or unknown "
              "distribution.");
  keyProperty(c, "inverse_approximation_precision", &Params::inverseApproximationPrecision,
              &Params::setInverseApproximationPrecision,
              "Approximation precision of the linear regression inverse operation.");
  keyProperty(c, "negate_sigmoid_input", &Params::negateSigmoidInput, &Params::setNegateSigmoidInput,
              "Whether to negate the input of the sigmoid activation function.");
  keyProperty(c, "p", &Params::p, &Params::setP, "ARIMA: number of past values affecting the current value.");
  keyProperty(c, "d", &Params::d, &Params::setD, "ARIMA: number of differentiations.");
  keyProperty(c, "q", &Params::q, &Params::setQ, "ARIMA: number of past errors affecting the current value.");
  keyProperty(c, "num_values_used_for_prediction", &Params::numValuesUsedForPrediction,
              &Params::setNumValuesUsedForPrediction,
              "ARIMA: number of previous values of the series used in prediction; a greater value raises the "
              "precision (compared with a plain ARIMA model) at the cost of a higher multiplication depth.");
  keyProperty(c, "num_samples", &Params::numSamples, &Params::setNumSamples,
              "ARIMA: number of values used for fitting and training.");
  keyProperty(c, "mu", &Params::mu, &Params::setMu, "ARIMA: the mu coefficient.");
  keyProperty(c, "theta1", &Params::theta1, &Params::setTheta1, "ARIMA: the theta1 coefficient.");
  keyProperty(c, "varw", &Params::varw, &Params::setVarw, "ARIMA: the error variance.");
  // The range from data() to data() + size() covers every element of every dimension, so [[1, 2],
  // [3, 4]] arrives as 1, 2, 3, 4 and an empty array as an empty vector. It is right only for
  // contiguous row-major storage, which DoubleArray therefore has to guarantee; a strided view
  // read this way would yield the wrong elements. The vector is a copy, so changing the numpy
  // array afterwards does not affect the parameters.
  c.def(
       "set_phi",
       [](Params& self, const DoubleArray& phiVals) {
         // Row-major, the array's shape discarded.
         self.setPhi(std::vector<double>(phiVals.data(), phiVals.data() + phiVals.size()));
       },
       py::arg("phiVals"),
       methodDocstring(R"doc(Sets the phi coefficients of the ARIMA model.

:param phiVals: The coefficients, taken in row-major order.
:type phiVals: numpy.ndarray[numpy.float64]
)doc").c_str())
      .def(
          "get_phi",
          [](const Params& self) {
            // The named local keeps the coefficients in place while array_t copies them. Since no
            // base object is passed, the array owns its data: writing into it does not change the
            // parameters, and set_phi is the way to store new values. The result is
            // one-dimensional, with shape (0,) when there are no coefficients.
            const std::vector<double> phi = self.phi();
            return py::array_t<double>(static_cast<py::ssize_t>(phi.size()), phi.data());
          },
          methodDocstring(R"doc(Returns the phi coefficients of the ARIMA model.

:rtype: numpy.ndarray[numpy.float64]
)doc").c_str());
  keyProperty(c, "num_centers", &Params::numCenters, &Params::setNumCenters, "k-means: number of centers.");
  keyProperty(c, "features_scale_target", &Params::featuresScaleTarget, &Params::setFeaturesScaleTarget,
              "Features and thresholds are scaled into the range [0, features_scale_target].");
  // With a bin size of 0.5, a feature value of 1.3 becomes 1.5, while a threshold of 1.3 becomes
  // 1.25, the mid-point of 1.0 and 1.5. Multiples and mid-points never coincide, so an
  // approximated feature stays at least half a bin, here 0.25, away from an approximated
  // threshold.
  keyProperty(c, "features_bin_size", &Params::featuresBinSize, &Params::setFeaturesBinSize,
              "Feature values are approximated to the closest multiple of this size, thresholds to the "
              "mid-point between the two closest multiples.");
  keyProperty(c, "feature_ranges", &Params::featureRanges, &Params::setFeatureRanges,
              "The minimum and maximum supported value of each feature.");
  // The Python names grep and frep have no underscore before the capital of gRep and fRep, unlike
  // linear_regression_min_x for linearRegressionMinX. Scripts depend on these exact spellings.
  keyProperty(c, "grep", &Params::gRep, &Params::setGRep,
              "Accuracy of the comparison approximation in prediction; higher is more accurate, deeper and "
              "slower.");
  keyProperty(c, "frep", &Params::fRep, &Params::setFRep,
              "Second accuracy control of the comparison approximation in prediction, with the same trade-off.");
  keyProperty(c, "number_of_cached_nodes", &Params::numberOfCachedNodes, &Params::setNumberOfCachedNodes,
              "Number of nodes shared among trees whose results are cached.");
  keyProperty(c, "store_thresholds", &Params::storeThresholds, &Params::setStoreThresholds,
              "Store all thresholds of the model in plaintext on the user side: faster and more accurate "
              "prediction, at the cost of keeping more (possibly sensitive) data and some pre-processing on the "
              "user side; the data is never exposed to the server.");
  // Matters only together with store_thresholds. If scaling multiplies by 100, for example,
  // thresholds 0.501 and 0.502 become 50.1 and 50.2, both round to 50, and one value is left to
  // compare with.
  keyProperty(c, "round_before_storing_thresholds", &Params::roundBeforeStoringThresholds,
              &Params::setRoundBeforeStoringThresholds,
              "With stored thresholds, scale and round them before storing, so that close thresholds merge: "
              "less run time, possibly less accuracy.");
  keyProperty(c, "model_specified_fixed_batch_size", &Params::modelSpecifiedFixedBatchSize,
              &Params::setModelSpecifiedFixedBatchSize,
              "When set, the batch size is fixed to the one the plain neural-network model specifies, and every "
              "later prediction with the plain model or an HE model made from it must supply exactly that many "
              "elements per batch. When clear, the batch size is dynamic and the HE model can be optimized for "
              "any batch size, but the network must not change, manipulate or operate on the batch dimension.");
  keyProperty(c, "num_accounts", &Params::numAccounts, &Params::setNumAccounts,
              "Anti-money laundering: combined number of accounts at all banks.");
  keyProperty(c, "aml_delta", &Params::amlDelta, &Params::setAmlDelta,
              "Anti-money laundering: weight of the other banks' risk in the risks of the next iteration.");
  keyProperty(c, "aml_iterations", &Params::amlIterations, &Params::setAmlIterations,
              "Anti-money laundering: number of iterations.");
  // Values kept in plaintext are not covered by the encryption of the network, so this flag
  // decides what may be disclosed as well as how fast prediction runs. The batch-normalization
  // constants have a separate flag, and setting one does not set the other.
  keyProperty(c, "plain_poly_activation_coeffs_in_encrypted_nn", &Params::plainPolyActivationCoeffsInEncryptedNn,
              &Params::setPlainPolyActivationCoeffsInEncryptedNn,
              "Keep the coefficients of polynomial activations in plaintext instead of encrypting them; often "
              "faster; no effect on a non-encrypted network.");
  keyProperty(c, "plain_batch_norm_in_encrypted_nn", &Params::plainBatchNormInEncryptedNn,
              &Params::setPlainBatchNormInEncryptedNn,
              "Keep the batch-normalization constants in plaintext; often faster; no effect on a non-encrypted "
              "network.");
}

} // namespace

// Must run once per module: pybind11 throws when a class that is already registered is registered
// again.
void bindPlainModel(py::module_& m)
{
  // Comes first because pybind11 writes type names into a signature when the function is defined.
  // The fit_hyper_params accessors mention FitHyperParams, and their error messages would show the
  // raw C++ name if that class were not registered yet.
  bindFitHyperParams(m);
  bindPlainModelHyperParams(m);
  // Runs after both parameter classes exist, so signatures that mention them get their Python
  // names.
  bindPlainModelMembers(m);
}

} // namespace python
} // namespace kestrova
