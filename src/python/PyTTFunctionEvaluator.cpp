// The tile-tensor function evaluator of the module.

#include "python/PyOpaqueVectors.h"

#include <memory>
#include <string>
#include <vector>

#include "python/PyStl.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TileTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

// Registers TTFunctionEvaluator with pybind11, so that Python can evaluate functions such as
// powers, polynomials, sign and comparison on CTileTensor objects. The methods named with
// _in_place write their result into the tensor passed in, while others, such as inverse_positive
// and compare, hand back a new tensor. The constructor ties the HeContext to the evaluator, and
// the tensors returned by those two carry keep_context_alive, so the context they depend on
// outlives them. The class handle is kept in a variable because registration runs over several
// statements and passes through bindTTFunctionEvaluatorSorting on the way.
void bindTTFunctionEvaluator(py::module_& m)
{
  // No holder type is named, so pybind11 uses std::unique_ptr; the factory below returns a
  // matching std::make_unique. Returning a shared_ptr from it would also require changing the
  // holder here.
  py::class_<TTFunctionEvaluator> c(
      m, "TTFunctionEvaluator",
      "\n             This class is used to evaluate different available functions on\n"
      "             CTileTensor objects, such as polynomial evaluation and sigmoid.\n"
      "           ");

  // Index 1 is the object under construction and index 2 is he, the numbering pybind11 uses for
  // its call policies, so the context stays alive as long as the evaluator. The c_str() pointer
  // has to last just for this statement, because pybind11 copies docstrings while registering.
  c.def(py::init([](const HeContext& he) { return std::make_unique<TTFunctionEvaluator>(he); }),
        py::arg("he"), keep_alive_after_call<1, 2>(), methodDocstring("A constructor from HeContext.").c_str());

  c.def(
      "inverse_positive",
      [](const TTFunctionEvaluator& self, const CTileTensor& src, double lowerBound,
         double upperBound, int bitResolution) {
        // The evaluator writes its result over its argument, so it is given a copy; src is const
        // here and the caller's tensor must keep its values.
        CTileTensor res = src;
        self.inversePositive(res, lowerBound, upperBound, bitResolution);
        return res;
      },
      py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"),
      py::arg("bit_resolution") = 5, keep_context_alive<0>(),
      methodDocstring("Calculates (an approximation of) 1/src tile-wise, like\n"
      "FunctionEvaluator.inverse_positive. The lower bound must be non-negative;\n"
      "the tighter the bounds, the more accurate the result. A higher\n"
      "bit_resolution is more accurate and consumes more multiplication depth.\n").c_str());

  // Both overloads share one Python name and are tried in the order of registration: an array of
  // plain numbers selects the first, a vector of CTile the second. The third argument differs too,
  // an EvalType against a bool. The MIN_DEPTH default is turned into a Python object right here,
  // so EvalType must already be registered when this function runs.
  c.def(
       "poly_eval_in_place",
       [](const TTFunctionEvaluator& self, CTileTensor& src, const DoubleArray& coefs,
          EvalType type) {
         // Copies the array into a vector, free coefficient first: [1, 2, 3] stands for 1 + 2x +
         // 3x^2. size() counts the elements over all axes, not the length of the first one.
         self.polyEvalInPlace(src, std::vector<double>(coefs.data(), coefs.data() + coefs.size()),
                              type);
       },
       py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH,
       methodDocstring("Evaluates the polynomial on src in place; coefs begins with the free\n"
       "coefficient.\n\n:param type: The evaluation method. Defaults to MIN_DEPTH.\n").c_str())
      .def("poly_eval_in_place",
           py::overload_cast<CTileTensor&, const std::vector<CTile>&, bool>(
               &TTFunctionEvaluator::polyEvalInPlace, py::const_),
           py::arg("src"), py::arg("coefs"), py::arg("normalized") = false,
           methodDocstring("Evaluates a polynomial with encrypted coefficients on src in place;\n"
           "with normalized an extra term of coefficient 1 and power len(coefs)\n"
           "is added.\n").c_str());

  // Bound straight to the member functions, so arguments reach C++ as given and the stated ranges
  // are the caller's duty. For sign_in_place, g_rep=2 and f_rep=1 give g(g(f(x))), of total degree
  // 7*7*7 = 343. For power_norm with power 2, the values 1, 2, 3 become 1/14, 4/14 and 9/14 when
  // epsilon is left out.
  c.def("pow_in_place", &TTFunctionEvaluator::powInPlace, py::arg("src"), py::arg("degree"),
        methodDocstring("Computes src^degree, in place.").c_str())
      .def("sigmoid_in_place", &TTFunctionEvaluator::sigmoidInPlace, py::arg("src"),
           py::arg("type"),
           methodDocstring("Sigmoid approximation in place; type gives the degree of the\n"
           "approximating polynomial.\n").c_str())
      .def("sign_in_place", &TTFunctionEvaluator::signInPlace, py::arg("src"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_abs_val") = 1, py::arg("binary_res") = false,
           methodDocstring("Sign as g(g(...g(f(f(...f(x)))))) with two degree 7 polynomials\n"
           "repeated g_rep and f_rep times. Values must lie in\n"
           "[-max_abs_val, max_abs_val]; binary_res gives results near 0 and 1\n"
           "instead of -1 and 1.\n").c_str())
      .def("compare", &TTFunctionEvaluator::compare, py::arg("a"), py::arg("b"),
           py::arg("g_rep"), py::arg("f_rep"), py::arg("max_diff"), keep_context_alive<0>(),
           methodDocstring("Element-wise comparison with the broadcasting rules of two-operand\n"
           "operations: near 1 where a > b, 0 where a < b, 0.5 where equal.\n"
           "max_diff bounds the absolute difference of a and b.\n").c_str())
      .def("power_norm", &TTFunctionEvaluator::powerNorm, py::arg("src"), py::arg("dim"),
           py::arg("power"), py::arg("num_of_iterations"), py::arg("epsilon"),
           py::arg("max_denominator"),
           methodDocstring("Replaces every Vi along dim with Vi^p/sum_j(Vj^p), in place.\n"
           "epsilon is added to the denominator; max_denominator bounds the sum\n"
           "of powers.\n").c_str())
      .def("multiply_many", &TTFunctionEvaluator::multiplyMany, py::arg("output"),
           py::arg("ctts"),
           methodDocstring("Multiplies all tensors of ctts into output, aiming at few bootstraps\n"
           "and a high chain index of the result.\n").c_str());
  // Receives the same class handle, so whatever it registers on c joins this Python class instead
  // of a second one.
  bindTTFunctionEvaluatorSorting(m, c);
  // In goldschmidt_inverse_sqrt the value 4 with both scales at 1 gives 1/sqrt(4) = 0.5, but
  // max_abs_val must then be raised from its default of 1 to at least 4. In sigmoid_by_sign_scaled
  // a scale of 8 makes x = 4 enter the sign approximation as 0.5. The bootstrap method is static
  // and is called without an evaluator.
  c.def("sqrt", &TTFunctionEvaluator::sqrt, py::arg("src"), py::arg("bit_resolution"),
           methodDocstring("Like FunctionEvaluator.sqrt, tile-wise.").c_str())
      .def("gelu_by_sigmoid", &TTFunctionEvaluator::geluBySigmoid, py::arg("x"),
           py::arg("scale"), py::arg("composition"),
           methodDocstring("GELU approximation; scale divides x before the sigmoid is computed\n"
           "from the sign; composition names the composed functions of the sign.\n").c_str())
      .def("sigmoid_by_sign_scaled", &TTFunctionEvaluator::sigmoidBySignScaled, py::arg("x"),
           py::arg("scale"), py::arg("composition"),
           methodDocstring("Sigmoid through a sign approximation of x divided by scale.").c_str())
      .def("relu", &TTFunctionEvaluator::relu, py::arg("src"), py::arg("min_val"),
           py::arg("max_val"), methodDocstring("ReLU approximation for values in [min_val, max_val].").c_str())
      .def("goldschmidt_inverse_sqrt", &TTFunctionEvaluator::goldschmidtInverseSqrt,
           py::arg("src"), py::arg("iterations"), py::arg("max_abs_val") = 1,
           py::arg("input_scale") = 1, py::arg("reuired_output_scale") = 1,
           methodDocstring("Computes required_output_scale/sqrt(src/input_scale) element-wise;\n"
           "the values of src must be positive and not larger than max_abs_val.\n").c_str())
      .def("sign_by_giant_baby_composition_in_place",
           &TTFunctionEvaluator::signByGiantBabyCompositionInPlace, py::arg("src"),
           py::arg("composition"), py::arg("binary_res"),
           methodDocstring("Sign from the given composition of giant-step and baby-step functions.").c_str())
      .def_static("bootstrap_ahead_of_uncomposed_computation_of_given_depth",
                  &TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth,
                  py::arg("x"), py::arg("depth"),
                  methodDocstring("Bootstraps ahead of an uncomposed computation of the given depth,\n"
                  "to avoid several bootstraps inside it.\n").c_str());
}

} // namespace python
} // namespace kestrova
