// The completely random forest from Python: the plain forest (CrfPlain), which predicts in the clear, and the
// encrypted one (Crf), which is trained on encrypted one-hot samples and decrypts into a plain forest.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>
#include "python/PyStl.h"

#include "ai/random_forest/Crf.h"
#include "ai/random_forest/CrfPlain.h"
#include "ai/random_forest/PredictorDescription.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

namespace {

/// The number of categories a forest tells apart (0 and 1).
constexpr int CRF_NUM_CATEGORIES = 2;

using CrfPlainPrediction = void (CrfPlain::*)(DoubleTensor&, const DoubleTensor&) const;

/// A prediction of the plain forest on a numpy array of samples, into a new float64 array of the output's shape.
template <CrfPlainPrediction predict>
py::array_t<double> predictNumpy(const CrfPlain& self, const DoubleArray& input)
{
  // Each of the three prediction methods gets its own instance of this template, because the
  // member pointer is a template argument; pybind11 can then bind a plain function without a
  // capture. The wrapper itself checks neither the shape nor the one-hot form of the samples.
  const DoubleTensor in = numpyToDoubleTensor(input);
  // Left without a shape on purpose: the chosen method sizes it, which lets one wrapper serve
  // outputs of different rank. For 4 samples on 10 trees, predictCountAllTrees gives 10 x 4 x 2,
  // predict 4 x 1 and predictProba 4 x 2.
  DoubleTensor out;
  (self.*predict)(out, in);
  // out is destroyed when this function returns, so the array handed to Python must hold its own
  // values; a view of the tensor's memory would dangle.
  return doubleTensorToNumpy(out);
}

/// One description per set: the categorical predictors in list order, then the ordinal ones.
std::vector<PredictorDescription> predictorDescriptions(const std::vector<std::set<int>>& categorical,
                                                        const std::vector<std::set<int>>& ordinal)
{
  // The kind of a predictor is known only from the list it came in, so it is recorded here before
  // the two lists become one. For example, categorical [{0, 1, 2}] and ordinal [{3, 4}] give
  // CATEGORICAL {0, 1, 2} followed by ORDINAL {3, 4}. Overlapping sets, gaps between columns and
  // empty lists pass through unchecked; two empty lists give an empty result.
  std::vector<PredictorDescription> res;
  // The final size is known, one entry per set, so the loops below append without moving entries
  // already built.
  res.reserve(categorical.size() + ordinal.size());
  // A std::set iterates in ascending order, so the order in which Python happens to walk its own
  // set has no effect on the description.
  for (const std::set<int>& columns : categorical)
    res.emplace_back(PredictorDescription::CATEGORICAL, columns);
  // For an ordered predictor this means the column indices are the only order a caller can
  // express: {5, 3, 4} arrives as 3, 4, 5. The categories of an ordinal predictor must therefore
  // be laid out in rising columns of the samples.
  for (const std::set<int>& columns : ordinal)
    res.emplace_back(PredictorDescription::ORDINAL, columns);
  return res;
}

/// A new Python CTileTensor that owns t and keeps the Python object of its context alive.
py::object tiedTensor(CTileTensor&& t)
{
  // Casting an rvalue makes pybind11 move the tensor into the new Python object instead of copying
  // its contents. The caller's tensor is left moved-from and must not be used again.
  py::object res = py::cast(std::move(t));
  // This needs the Python object, so it follows the cast. It is done by hand because a call policy
  // such as keep_context_alive<0>() acts on the value a binding returns; where that value is a
  // tuple, the policy would see the tuple and not the tensors in it. Untied, a tensor could
  // outlive the context it was built on.
  tieObjectToItsContext(res);
  return res;
}

} // namespace

// Registers the plain forest. The setters and get_num_input_cols are bound straight to the
// members, while the three predictions go through predictNumpy, so Python passes and receives
// numpy arrays and never meets a DoubleTensor here. The default arguments "sum" and (0.0, 0.0) are
// turned into Python objects once, when this function runs, not at each call.
void bindCrfPlain(py::module_& m)
{
  // pybind11 looks up the base while creating the class, so Saveable must be registered before
  // this runs, or importing the module fails. The shared_ptr holder lets C++ and Python share
  // ownership of one forest.
  py::class_<CrfPlain, Saveable, std::shared_ptr<CrfPlain>>(
      m, "CrfPlain", "Plaintext implementation of Completely Random Forest model.")
      .def(py::init<>(), methodDocstring("A constructor. Creates an empty object.\n").c_str())
      .def("set_category_weights", &CrfPlain::setCategoryWeights, py::arg("category_weights"),
           methodDocstring(R"doc(Sets the weights of the two categories.

Element i is the weight given to a tree predicting that the sample has category i; the default weights
are (1.0, 1.0). The probabilities returned for samples whose leaves hold no training sample are then
replaced by the training-data ratio weighted by the new weights, whatever the nan handling method is:
after changing the weights, call set_nan_handling_method again to restore "nan" or "value" probabilities.

:param category_weights: The weights of category 0 and category 1.
:type category_weights: Tuple[float, float]
:raises TypeError: If category_weights is not a sequence of exactly two numbers.
)doc").c_str())
      .def("set_prediction_method", &CrfPlain::setPredictionMethod, py::arg("pm") = std::string("sum"),
           methodDocstring(R"doc(Sets how the trees' leaf counters make a prediction.

"sum" sums the leaf counters of the trees without normalising them; "voting" normalises the counters of
each tree's leaf before summing. The default method of a new object is "sum".

:param pm: "sum" or "voting" (case-sensitive).
:type pm: str
:raises ValueError: "Unsupported prediction method", for any other value.
)doc").c_str())
      .def("set_nan_handling_method", &CrfPlain::setNanHandlingMethod, py::arg("nan_handling"),
           py::arg("nan_proba") = std::make_pair(0.0, 0.0),
           methodDocstring(R"doc(Chooses what is returned for a sample whose leaves hold no training sample (both counts are 0).

"nan" returns NaN probabilities, "data_ratio" the ratio of training samples of each category weighted by
the category weights, "value" the pair nan_proba. The default method of a new object is "data_ratio". The
method is not saved: a loaded object uses "data_ratio".

:param nan_handling: "nan", "data_ratio" or "value" (case-sensitive).
:type nan_handling: str
:param nan_proba: The probabilities of category 0 and category 1 under "value"; ignored otherwise, but
    it must be a sequence of exactly two numbers whatever the method.
:type nan_proba: Tuple[float, float]
:raises ValueError: "Unsupported nan handling method", for any other method.
)doc").c_str())
      .def("predict_count_all_trees", &predictNumpy<&CrfPlain::predictCountAllTrees>, py::arg("input"),
           methodDocstring(R"doc(Counts, for every tree, the training samples of each category in the leaf a sample reaches.

:param input: The samples: element (s, f) is feature f of sample s, one-hot per predictor.
:type input: numpy.ndarray[numpy.float64]
:return: Element (t, s, i) is the number of training samples of category i that reached, during
    training, the leaf that sample s reaches on tree t.
:rtype: numpy.ndarray[numpy.float64]
:raises ValueError: If the samples are not two-dimensional with get_num_input_cols() columns, or not
    one-hot.
:raises RuntimeError: If the forest has no trees.
)doc").c_str())
      .def("predict", &predictNumpy<&CrfPlain::predict>, py::arg("input"),
           methodDocstring(R"doc(Predicts the category of each sample.

:param input: The samples: element (s, f) is feature f of sample s, one-hot per predictor.
:type input: numpy.ndarray[numpy.float64]
:return: Element (s, 0) is the predicted category of sample s, 0 or 1.
:rtype: numpy.ndarray[numpy.float64]
:raises ValueError: If the samples are not two-dimensional with get_num_input_cols() columns, or not
    one-hot.
)doc").c_str())
      .def("predict_proba", &predictNumpy<&CrfPlain::predictProba>, py::arg("input"),
           methodDocstring(R"doc(Predicts the probability of each category for each sample.

:param input: The samples: element (s, f) is feature f of sample s, one-hot per predictor.
:type input: numpy.ndarray[numpy.float64]
:return: Element (s, i) is the predicted probability that sample s belongs to category i.
:rtype: numpy.ndarray[numpy.float64]
:raises ValueError: If the samples are not two-dimensional with get_num_input_cols() columns, or not
    one-hot.
)doc").c_str())
      .def("get_num_input_cols", &CrfPlain::getNumInputCols,
           methodDocstring(R"doc(Returns the number of columns the input samples must have.

:rtype: int
)doc").c_str());
}

// Registers the encrypted forest. From Python the steps run in order: set_hyper_params,
// encode_encrypt_input, fit on the two tensors it returned, then decrypt_decode. The last returns
// a CrfPlain, so bindCrfPlain must have run before that method is called.
void bindCrf(py::module_& m)
{
  // Python gets a copy of the number: assigning to the module attribute changes nothing in C++.
  // Raising the constant alone would not add a category either, since the default nan_proba above
  // is a pair.
  m.attr("CRF_NUM_CATEGORIES") = CRF_NUM_CATEGORIES;

  // In the constructor's policy, 1 is the new forest and 2 the context, so the context lives at
  // least as long as the forest. In set_hyper_params the seed is sign-extended: 7 stays 7, -1
  // becomes 2^64 - 1 and -2 becomes 2^64 - 2, so different seeds stay different and only -1 meets
  // the reserved value.
  py::class_<Crf, Saveable, std::shared_ptr<Crf>>(
      m, "Crf",
      R"doc(An FHE implementation of the completely random forest of two categories (0 and 1).

Based on the paper "Encrypted statistical machine learning: new privacy preserving methods". The
structure of every tree is drawn at random; fitting counts, under encryption, the training samples of
each category that reach each leaf. decrypt_decode gives the plain forest (CrfPlain), which predicts.
)doc")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Creates an empty forest on the context, which it keeps alive.

The forest cannot be trained before its hyper-parameters are set, by set_hyper_params or by loading a
saved forest.

:param he: The HE context.
:type he: HeContext
:raises RuntimeError: If no random device is available to produce random numbers.
)doc").c_str())
      .def(
          "set_hyper_params",
          [](Crf& self, int numTrees, int depth, const std::vector<std::set<int>>& categoricalPredictors,
             const std::vector<std::set<int>>& ordinalPredictors, std::int32_t seed) {
            // Widened with its sign: -1 arrives as Crf::KEEP_SEED.
            self.setHyperParams(numTrees, depth, predictorDescriptions(categoricalPredictors, ordinalPredictors),
                                static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
          },
          py::arg("num_trees"), py::arg("depth"), py::arg("categorical_predictors"), py::arg("ordinal_predictors"),
          py::arg("seed") = -1,
          methodDocstring(R"doc(Sets the number of trees, the depth of each tree and the predictors.

Every set lists the column indices of the training samples that represent one predictor, one-hot; the
columns of all predictors together must be exactly 0 to the number of columns minus 1.

:param num_trees: The number of trees, 1 to 10000.
:type num_trees: int
:param depth: The depth of each tree, 1 to 11.
:type depth: int
:param categorical_predictors: One set of columns per categorical (unordered) predictor.
:type categorical_predictors: List[Set[int]]
:param ordinal_predictors: One set of columns per ordinal (ordered) predictor.
:type ordinal_predictors: List[Set[int]]
:param seed: The seed of the forest's random generator, a 32-bit signed int; -1 keeps the seed drawn
    from the system's random device when the forest was created.
:type seed: int
:raises ValueError: If a hyper-parameter or the predictors are invalid.
:raises TypeError: If an argument does not convert (a seed outside the 32-bit signed range, a predictor
    that is not a set of ints).
)doc").c_str())
      .def("fit", &Crf::fit, py::arg("x_train"), py::arg("y_train"),
           methodDocstring(R"doc(Fits the forest on encrypted training samples and labels.

:param x_train: The encrypted samples, as encode_encrypt_input returns them.
:type x_train: CTileTensor
:param y_train: The encrypted labels, as encode_encrypt_input returns them.
:type y_train: CTileTensor
:raises RuntimeError: If the hyper-parameters are not set.
:raises ValueError: If the tensors do not match the forest.
)doc").c_str())
      .def(
          "encode_encrypt_input",
          [](const Crf& self, const DoubleArray& xTrain,
             const DoubleArray& yTrain) -> py::typing::Tuple<CTileTensor, CTileTensor> {
            // With 100 samples, a predictor of 3 columns and one of 2, x is 100 x 5 and y is 100 x
            // 1. Labels given as a flat array of 100 do not have the documented shape.
            const DoubleTensor x = numpyToDoubleTensor(xTrain);
            const DoubleTensor y = numpyToDoubleTensor(yTrain);
            // Both outputs are built on the forest's own context, the one fit computes on.
            CTileTensor xOut(self.getHeContext());
            CTileTensor yOut(self.getHeContext());
            // Outputs come first, then inputs, samples before labels in each pair. All four are
            // tensors, so swapping two of the same type would still compile. If this throws, no
            // Python object has been made yet and the locals are simply destroyed.
            self.encodeEncryptInput(xOut, yOut, x, y);
            // Each tensor is tied to the context separately, so Python may drop the tuple, or
            // either tensor, and keep the other. The declared Tuple type only makes the signature
            // name the element types.
            return py::make_tuple(tiedTensor(std::move(xOut)), tiedTensor(std::move(yOut)));
          },
          py::arg("x_train"), py::arg("y_train"),
          methodDocstring(R"doc(Encodes and encrypts plain training data on the forest's context.

:param x_train: The samples: element (s, f) is feature f of sample s, one-hot per predictor.
:type x_train: numpy.ndarray[numpy.float64]
:param y_train: The labels, of shape [n, 1]: element (s, 0) is the label of sample s, 0 or 1.
:type y_train: numpy.ndarray[numpy.float64]
:return: The encrypted samples and the encrypted labels.
:rtype: Tuple[CTileTensor, CTileTensor]
:raises ValueError: If the shapes do not match the forest or the samples are not one-hot.
)doc").c_str())
      .def("decrypt_decode", &Crf::decryptDecode,
           methodDocstring(R"doc(Decrypts and post-processes the forest, which must already be fit.

:rtype: CrfPlain
:raises RuntimeError: If the forest is not fit.
)doc").c_str())
      .def("are_hyper_params_set", &Crf::areHyperParamsSet,
           methodDocstring(R"doc(Returns whether the hyper-parameters are set.

:rtype: bool
)doc").c_str());
}

} // namespace python
} // namespace kestrova
