// The function evaluator of the module: the enums EvalType and SigmoidType
// and the class FunctionEvaluator with its polynomial, power, inverse and
// square-root methods. The members are registered in their fixed order;
// the comments mark the places of the members that the sign, comparison and
// activation approximations add.

#include "python/PyOpaqueVectors.h"

#include <complex>
#include <memory>
#include <vector>

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "python/PyBindings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

namespace {

/// The elements of a float64 array, flat in C order (one for a 0-d array).
std::vector<double> toVector(const DoubleArray& a)
{
  return std::vector<double>(a.data(), a.data() + a.size());
}

const char* const bitResolutionDoc =
    ":param bit_resolution: Increasing this value increases the accuracy of "
    "the result, at the cost of multiplication depth. Defaults to 5.\n"
    ":type bit_resolution: int\n";

const char* const normalizedDoc =
    ":param normalized: If false, the polynomial consists of the given "
    "coefficients only; otherwise an extra term with coefficient 1 and power "
    "equal to the number of coefficients is added.\n"
    ":type normalized: bool\n";

const char* const rootsDoc =
    ":param src: The ciphertext to evaluate the polynomial on.\n"
    ":type src: CTile\n"
    ":param roots: The roots r1, ..., rn of the polynomial.\n"
    ":type roots: list[complex]\n"
    ":param coef: The leading coefficient.\n"
    ":type coef: float\n"
    ":param block_size: Each block_size roots are expanded into one polynomial "
    "of that degree before evaluation; -1 selects min(sqrt(n), 16) for n "
    "roots. A positive value must not be greater than 30. Defaults to -1.\n"
    ":type block_size: int\n";

/// A method that runs an in-place inverse on a copy of src and returns it,
/// leaving src unchanged.
template <void (FunctionEvaluator::*Op)(CTile&, int) const>
CTile onCopy(const FunctionEvaluator& self, const CTile& src, int bitResolution)
{
  CTile res = src;
  (self.*Op)(res, bitResolution);
  return res;
}

} // namespace

void bindFunctionEvaluator(py::module_& m)
{
  py::enum_<EvalType>(m, "EvalType",
                      "This type is used to specify a polynomial evaluation\n"
                      "algorithm")
      .value("PATERSONSTOCKMAYER", PATERSONSTOCKMAYER,
             "Polynomial evaluation that uses the Paterson-Stockmayer\n"
             "algorithm. Internal benchmarks show the other methods work\n"
             "faster on the tested scenarios.")
      .value("EFFICIENT_POWERS", EFFICIENT_POWERS,
             "A polynomial evaluation algorithm which reuses computed powers.\n"
             "This method uses less multiplications than the MIN_DEPTH method,\n"
             "but in some cases, this method may consume one chain index more\n"
             "than the MIN_DEPTH method.")
      .value("MIN_DEPTH", MIN_DEPTH,
             "A polynomial evaluation algorithm which minimizes the\n"
             "multiplication depth. In some cases, it may require more\n"
             "multiplications than the EFFICIENT_POWERS method. This is the\n"
             "default method used for polynomial evaluation, and it is\n"
             "recommended to be used in most cases.")
      .value("NUMERICAL_STABILITY", NUMERICAL_STABILITY,
             "A polynomial evaluation algorithm which improves numerical\n"
             "stability at the expense of slower computation. In some cases,\n"
             "it may consume one chain index more than the MIN_DEPTH method.\n"
             "Recommended for use with high degree polynomials or when there\n"
             "are very small coefficients.");

  py::enum_<SigmoidType>(m, "SigmoidType",
                         "This type is used to specify a polynomial degree for\n"
                         "sigmoid approximation")
      .value("SIGMOID_DEGREE_3_POLYNOMIAL", SIGMOID_DEGREE_3_POLYNOMIAL,
             "Degree 3 polynomial approximation of sigmoid for the range [-7, 7]")
      .value("SIGMOID_DEGREE_7_POLYNOMIAL", SIGMOID_DEGREE_7_POLYNOMIAL,
             "Degree 7 polynomial approximation of sigmoid for the range [-7.7, 7.7]")
      .value("SIGMOID_DEGREE_9_POLYNOMIAL", SIGMOID_DEGREE_9_POLYNOMIAL,
             "Degree 9 polynomial approximation of sigmoid for the range [-7.8, 7.8]");

  py::class_<FunctionEvaluator> c(
      m, "FunctionEvaluator",
      "This class is used to evaluate different available functions on\n"
      "CTiles, such as approximate inverse function.");

  // 1. The evaluator refers to its context; the context object is kept
  // alive as long as the evaluator.
  c.def(py::init([](const HeContext& he) {
          return std::make_unique<FunctionEvaluator>(he, VERBOSITY_NONE);
        }),
        py::arg("he"), py::keep_alive<1, 2>(),
        "A constructor from HeContext.\n\n:param he: The heContext.\n"
        ":type he: HeContext\n");

  // 2.
  c.def(
      "inverse_positive",
      [](const FunctionEvaluator& self, const CTile& src, double lowerBound,
         double upperBound, int bitResolution) {
        CTile res = src;
        self.inversePositive(res, lowerBound, upperBound, bitResolution);
        return res;
      },
      py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"),
      py::arg("bit_resolution") = 5, keep_context_alive<0>(),
      (std::string(
           "Calculates (an approximation of) 1/src. src must be between\n"
           "lower_bound and upper_bound, and lower_bound must be non-negative.\n"
           "The tighter the bounds, the more accurate the result. See page 15\n"
           "of the paper Homomorphic Encryption for Arithmetic of Approximate\n"
           "Numbers for details.\n\n"
           ":param src: The ciphertext to invert; it is not changed.\n"
           ":type src: CTile\n"
           ":param lower_bound: A lower bound on the values of src.\n"
           ":type lower_bound: double\n"
           ":param upper_bound: An upper bound on the values of src.\n"
           ":type upper_bound: double\n") +
       bitResolutionDoc + ":return: The result.\n:rtype: CTile\n")
          .c_str());

  // 3 - 9: comparison, sign, one-hot and activations.

  // 10 - 11.
  c.def(
       "poly_eval_by_roots",
       [](const FunctionEvaluator& self, const CTile& src,
          const std::vector<std::complex<double>>& roots, double coef,
          int blockSize) {
         CTile res(src.getHeContext());
         self.polyEvalByRoots(res, src, roots, coef, blockSize);
         return res;
       },
       py::arg("src"), py::arg("roots"), py::arg("coef"),
       py::arg("block_size") = -1, keep_context_alive<0>(),
       (std::string("Evaluates the polynomial given by its roots (r1, ..., rn), "
                    "namely\ncoef * (x - r1) * ... * (x - rn).\n\n") +
        rootsDoc + ":return: The result.\n:rtype: CTile\n")
           .c_str())
      .def("poly_eval_by_roots_in_place", &FunctionEvaluator::polyEvalByRootsInPlace,
           py::arg("src"), py::arg("roots"), py::arg("coef"),
           py::arg("block_size") = -1,
           (std::string("Evaluates the polynomial given by its roots (r1, ..., "
                        "rn), namely\ncoef * (x - r1) * ... * (x - rn), in place: "
                        "src holds the result.\n\n") +
            rootsDoc)
               .c_str());

  // 12 - 13.
  c.def("poly_eval_needs_bs",
        py::overload_cast<const CTile&, int, bool>(&FunctionEvaluator::polyEvalNeedBs,
                                                   py::const_),
        py::arg("src"), py::arg("num_encrypted_coefs"), py::arg("normalized"),
        (std::string("Tells whether bootstrapping will be required to complete the\n"
                     "evaluation of a polynomial with that many encrypted "
                     "coefficients on src.\n\n"
                     ":param src: The input ciphertext.\n:type src: CTile\n"
                     ":param num_encrypted_coefs: The number of coefficients.\n"
                     ":type num_encrypted_coefs: int\n") +
         normalizedDoc + ":rtype: bool\n")
            .c_str())
      .def(
          "poly_eval_needs_bs",
          [](const FunctionEvaluator& self, const CTile& src,
             const DoubleArray& coeffs, EvalType type) {
            return self.polyEvalNeedBs(src, toVector(coeffs), type);
          },
          py::arg("src"), py::arg("coeffs"), py::arg("type"),
          "Tells whether bootstrapping will be required to evaluate the\n"
          "polynomial with the given coefficients on src by the given method.\n\n"
          ":param src: The input ciphertext.\n:type src: CTile\n"
          ":param coeffs: The coefficients, coeffs[0] being the free one.\n"
          ":type coeffs: numpy.ndarray\n"
          ":param type: The evaluation algorithm (see EvalType).\n"
          ":type type: EvalType\n:rtype: bool\n");

  // 14.
  c.def(
      "multiply_many",
      [](const FunctionEvaluator&, const std::vector<CTileTensor>& cts) {
        return FunctionEvaluator::multiplyMany(cts);
      },
      py::arg("cts"), keep_context_alive<0>(),
      "Returns the product of the given tile tensors. The multiplication\n"
      "depth consumed is ceil(log(n)) for n tensors.\n\n"
      ":param cts: The tile tensors to multiply.\n:type cts: CTileTensorVector\n"
      ":return: The product.\n:rtype: CTileTensor\n");

  // 15 - 17.
  c.def("sqrt", &FunctionEvaluator::sqrt, py::arg("src"), py::arg("bit_resolution"),
        "Approximates sqrt(src) for src in [0,1], in place. A higher\n"
        "bit_resolution gives better accuracy at the cost of multiplication\n"
        "depth and latency.\n\n"
        ":param src: The ciphertext; it holds the result.\n:type src: CTile\n"
        ":param bit_resolution: The number of iterations.\n"
        ":type bit_resolution: int\n")
      .def(
          "inverse_positive_without_scaling",
          &onCopy<&FunctionEvaluator::inversePositiveWithoutScaling>,
          py::arg("src"), py::arg("bit_resolution") = 5, keep_context_alive<0>(),
          (std::string("Calculates (an approximation of) 1/src. src must be in "
                       "the range(0, 2), \nand the approximation becomes less "
                       "accurate near the boundaries.\n\n"
                       ":param src: The ciphertext to invert; it is not changed.\n"
                       ":type src: CTile\n") +
           bitResolutionDoc + ":return: The result.\n:rtype: CTile\n")
              .c_str())
      .def(
          "inverse_without_scaling",
          &onCopy<&FunctionEvaluator::inverseWithoutScaling>,
          py::arg("src"), py::arg("bit_resolution") = 5, keep_context_alive<0>(),
          (std::string("Calculates (an approximation of) 1/src. src must be in "
                       "the range(-sqrt(2), sqrt(2)), \nand the approximation "
                       "becomes less accurate near the boundaries.\n\n"
                       ":param src: The ciphertext to invert; it is not changed.\n"
                       ":type src: CTile\n") +
           bitResolutionDoc + ":return: The result.\n:rtype: CTile\n")
              .c_str());

  // 18 - 24: sign by Remez polynomials, minimum, absolute value, sigmoid.

  // 25 - 26.
  c.def("pow_in_place", &FunctionEvaluator::powInPlace, py::arg("c"),
        py::arg("degree"), py::arg("non_linearized_monomials") = false,
        py::arg("non_scaled_monomials") = false, py::arg("ci") = 0,
        "Computes c^degree, in place.\n\n"
        ":param c: The ciphertext; it holds the result.\n:type c: CTile\n"
        ":param degree: The power, at least 0.\n:type degree: int\n"
        ":param non_linearized_monomials: If true the result is not linearized.\n"
        ":type non_linearized_monomials: bool\n"
        ":param non_scaled_monomials: If true the result is not scaled.\n"
        ":type non_scaled_monomials: bool\n"
        ":param ci: If not 0 the result's chain index set to ci\n:type ci: int\n")
      .def("pow", &FunctionEvaluator::pow, py::arg("res"), py::arg("src"),
           py::arg("degree"),
           "Computes src^degree, and stores the result into res.\n\n"
           ":param res: Receives the result.\n:type res: CTile\n"
           ":param src: The ciphertext; it is not changed.\n:type src: CTile\n"
           ":param degree: The power, at least 0.\n:type degree: int\n");

  // 27 - 28.
  const char* const compositeDoc =
      ":param polys: The polynomials; polys[0] is evaluated first, and "
      "polys[i][0] is the free coefficient of the i-th polynomial.\n"
      ":type polys: list[list[float]]\n"
      ":param type: The evaluation algorithm (see EvalType).\n"
      ":type type: EvalType\n";
  c.def("composite_polynomial_evaluation_in_place",
        &FunctionEvaluator::compositePolynomialEvaluationInPlace, py::arg("src"),
        py::arg("polys"), py::arg("type") = MIN_DEPTH,
        (std::string("Evaluates the composition of the given polynomials on src, "
                     "in place.\n\n:param src: The ciphertext; it holds the "
                     "result.\n:type src: CTile\n") +
         compositeDoc)
            .c_str())
      .def("composite_polynomial_evaluation",
           &FunctionEvaluator::compositePolynomialEvaluation, py::arg("res"),
           py::arg("src"), py::arg("polys"), py::arg("type") = MIN_DEPTH,
           (std::string("Evaluates the composition of the given polynomials on "
                        "src and stores the result in res.\n\n"
                        ":param res: Receives the result.\n:type res: CTile\n"
                        ":param src: The ciphertext; it is not changed.\n"
                        ":type src: CTile\n") +
            compositeDoc)
               .c_str());

  // 29 - 30.
  c.def_static("get_poly_eval_mul_depth",
               py::overload_cast<int, bool>(&FunctionEvaluator::getPolyEvalMulDepth),
               py::arg("num_encrypted_coefs"), py::arg("normalized"),
               (std::string("Returns the required multiplication depth to "
                            "evaluate the described polynomial.\n\n"
                            ":param num_encrypted_coefs: The number of "
                            "coefficients.\n:type num_encrypted_coefs: int\n") +
                normalizedDoc + ":rtype: int\n")
                   .c_str())
      .def_static("get_poly_eval_mul_depth",
                  py::overload_cast<const std::vector<double>&, EvalType>(
                      &FunctionEvaluator::getPolyEvalMulDepth),
                  py::arg("coefs"), py::arg("type"),
                  "Returns the required multiplication depth to evaluate the\n"
                  "given polynomial by the given method.\n\n"
                  ":param coefs: The coefficients, coefs[0] being the free one.\n"
                  ":type coefs: list[float]\n"
                  ":param type: The evaluation algorithm (see EvalType).\n"
                  ":type type: EvalType\n:rtype: int\n");

  // 31 - 34.
  const char* const ignoreFreeDoc =
      ":param ignore_free_coef: If true, coefs[0] is not added to the result.\n"
      ":type ignore_free_coef: bool\n";
  c.def("poly_eval_in_place",
        py::overload_cast<CTile&, const std::vector<CTile>&, bool, bool>(
            &FunctionEvaluator::polyEvalInPlace, py::const_),
        py::arg("src"), py::arg("coefs"), py::arg("normalized") = false,
        py::arg("ignore_free_coef") = false,
        (std::string("Evaluates the polynomial with the (encrypted) "
                     "coefficients coefs on src, in place.\n\n"
                     ":param src: The ciphertext; it holds the result.\n"
                     ":type src: CTile\n"
                     ":param coefs: The coefficients, coefs[0] being the free one.\n"
                     ":type coefs: CTileVector\n") +
         normalizedDoc + ignoreFreeDoc)
            .c_str())
      .def("poly_eval_in_place",
           py::overload_cast<CTile&, const std::vector<CTile>&, std::vector<int>&,
                             bool, bool>(&FunctionEvaluator::polyEvalInPlace,
                                         py::const_),
           py::arg("src"), py::arg("coefs"), py::arg("required_ci_for_coefs"),
           py::arg("normalized") = false, py::arg("ignore_free_coef") = false,
           (std::string("Evaluates the polynomial with the (encrypted) "
                        "coefficients coefs on src, in place. The chain index "
                        "of the ciphertext multiplied by coefs[i] is computed "
                        "into element i of a copy of required_ci_for_coefs; the "
                        "list passed in is not changed.\n\n"
                        ":param src: The ciphertext; it holds the result.\n"
                        ":type src: CTile\n"
                        ":param coefs: The coefficients, coefs[0] being the "
                        "free one.\n:type coefs: CTileVector\n"
                        ":param required_ci_for_coefs: Chain indexes, one per "
                        "coefficient.\n:type required_ci_for_coefs: list[int]\n") +
            normalizedDoc + ignoreFreeDoc)
               .c_str())
      .def("poly_eval_in_place",
           py::overload_cast<CTile&, const std::vector<double>&, EvalType>(
               &FunctionEvaluator::polyEvalInPlace, py::const_),
           py::arg("src"), py::arg("coefs"), py::arg("type") = MIN_DEPTH,
           "Evaluates the polynomial with coefficients coefs on src, in place.\n\n"
           ":param src: The ciphertext; it holds the result.\n:type src: CTile\n"
           ":param coefs: The coefficients, coefs[0] being the free one.\n"
           ":type coefs: list[float]\n"
           ":param type: The evaluation algorithm (see EvalType).\n"
           ":type type: EvalType\n")
      .def("poly_eval", &FunctionEvaluator::polyEval, py::arg("res"), py::arg("src"),
           py::arg("coefs"), py::arg("type") = MIN_DEPTH,
           "Evaluates the polynomial with coefficients coefs on src and stores\n"
           "the result in res.\n\n"
           ":param res: Receives the result.\n:type res: CTile\n"
           ":param src: The ciphertext; it is not changed.\n:type src: CTile\n"
           ":param coefs: The coefficients, coefs[0] being the free one.\n"
           ":type coefs: list[float]\n"
           ":param type: The evaluation algorithm (see EvalType).\n"
           ":type type: EvalType\n");
}

} // namespace python
} // namespace kestrova
