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
#include "python/PyStl.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "math/CTileTensor.h"
#include "hebase/utils/OwnContext.h"
#include "math/FunctionEvaluator.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyNumpy.h"

namespace kestrova {
namespace python {

namespace {

/// The elements of a float64 array, flat in C order (one for a 0-d array).
std::vector<double> toVector(const DoubleArray& a)
{
  // The pointer range is right only while the elements lie contiguously in C order, which
  // DoubleArray has to provide. The shape is dropped: a 2 by 2 array [[1, 2], [3, 4]] gives 1, 2,
  // 3, 4, and an array of size 0 gives an empty vector. The values are copied, so the result does
  // not depend on the array's lifetime.
  return std::vector<double>(a.data(), a.data() + a.size());
}

// Shared by inverse_positive, inverse_positive_without_scaling and inverse_without_scaling. The
// text states the default 5, so it has to change together with the py::arg defaults of these three
// methods. sqrt has its own text because its bit_resolution has no default. The closing newline
// lets the next docstring field start on its own line.
const char* const bitResolutionDoc =
    ":param bit_resolution: Increasing this value increases the accuracy of "
    "the result, at the cost of multiplication depth. Defaults to 5.\n"
    ":type bit_resolution: int\n";

// Used wherever the coefficients are encrypted or given by their count alone. With three
// coefficients c0, c1, c2, a normalized polynomial is c0 + c1*x + c2*x^2 + x^3, so its degree is 3
// and not 2. The text names no default because the users differ: the depth and bootstrapping
// queries require the argument, while poly_eval_in_place defaults it to false.
const char* const normalizedDoc =
    ":param normalized: If false, the polynomial consists of the given "
    "coefficients only; otherwise an extra term with coefficient 1 and power "
    "equal to the number of coefficients is added.\n"
    ":type normalized: bool\n";

// Shared by poly_eval_by_roots and its in-place form, so it says nothing about whether src
// changes; each summary or return line tells that. Under the rule given for -1, 100 roots yield
// blocks of 10, since sqrt(100) is below 16, and 400 roots yield blocks of 16, since sqrt(400) is
// 20. The stated default has to match the py::arg of both methods.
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
  // Op writes to its first argument, so it is given this local object in place of the caller's,
  // which is const here. Since Op is a template argument, each instantiation is an ordinary
  // function whose address can be passed to def, with self as its first parameter. An operation
  // with more parameters than a tile and an int does not fit this signature, which is why
  // inverse_positive makes its own copy.
  CTile res = src;
  (self.*Op)(res, bitResolution);
  // Reached only when Op returns normally; an exception from it leaves through this function, and
  // Python then gets the exception and no partly computed tile. On success the value becomes a new
  // Python object.
  return res;
}

} // namespace

// The order of the statements matters in two ways. The enums come before the class because a
// default such as MIN_DEPTH is converted to a Python object at registration, which fails while
// EvalType is unknown. Methods that share a Python name are tried by pybind11 in the order in
// which they were registered, so moving one overload past another can change which of them a call
// reaches.
void bindFunctionEvaluator(py::module_& m)
{
  // The values are not exported to the module scope, so Python writes EvalType.MIN_DEPTH.
  // MIN_DEPTH is the default of the evaluation methods that take plain coefficients or composed
  // polynomials, whereas poly_eval_needs_bs and get_poly_eval_mul_depth ask for the type
  // explicitly. A caller who evaluates with another algorithm should pass the same value to those
  // queries, or the answer is about a different evaluation.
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

  // Neither sigmoid nor sigmoid_in_place has a default for this type, so the caller must choose.
  // The choice ties the degree to an input range: a slot value of 7.5 lies outside the range of
  // the degree 3 polynomial but inside those of degrees 7 and 9. Registering it before the class
  // also lets the generated signatures show its Python name.
  py::enum_<SigmoidType>(m, "SigmoidType",
                         "This type is used to specify a polynomial degree for\n"
                         "sigmoid approximation")
      .value("SIGMOID_DEGREE_3_POLYNOMIAL", SIGMOID_DEGREE_3_POLYNOMIAL,
             "Degree 3 polynomial approximation of sigmoid for the range [-7, 7]")
      .value("SIGMOID_DEGREE_7_POLYNOMIAL", SIGMOID_DEGREE_7_POLYNOMIAL,
             "Degree 7 polynomial approximation of sigmoid for the range [-7.7, 7.7]")
      .value("SIGMOID_DEGREE_9_POLYNOMIAL", SIGMOID_DEGREE_9_POLYNOMIAL,
             "Degree 9 polynomial approximation of sigmoid for the range [-7.8, 7.8]");

  // The object c is kept in a variable so that the registration can be split into several
  // statements, between which the shared docstring pieces are built. Members added with def need
  // an evaluator, while the two added with def_static, the depth queries near the end, can be
  // called on the class itself without a context or an instance.
  py::class_<FunctionEvaluator> c(
      m, "FunctionEvaluator",
      "This class is used to evaluate different available functions on\n"
      "CTiles, such as approximate inverse function.");

  // 1. The evaluator refers to its context; the context object is kept
  // alive as long as the evaluator.
  c.def(py::init([](const HeContext& he) {
          // The verbosity is fixed here, so Python has no argument for it. The unique pointer
          // matches the default holder of the class and is taken over by the new Python object. In
          // the policy that follows, index 1 is the evaluator under construction and index 2 is
          // he, so the order of the two numbers says which object keeps which alive.
          return std::make_unique<FunctionEvaluator>(he, VERBOSITY_NONE);
        }),
        py::arg("he"), keep_alive_after_call<1, 2>(),
        methodDocstring("A constructor from HeContext.\n\n:param he: The heContext.\n"
        ":type he: HeContext\n").c_str());

  // 2.
  c.def(
      "inverse_positive",
      [](const FunctionEvaluator& self, const CTile& src, double lowerBound,
         double upperBound, int bitResolution) {
        // inversePositive works in place, so it is run on a copy and the Python caller keeps the
        // input ciphertext. The same pattern serves the other two inverses through onCopy, whose
        // signature has no room for the two bounds.
        CTile res = src;
        // The lambda passes the bounds on without checking them, lower before upper. The caller
        // has to know them, since the values are encrypted: for slots known to lie between 0.5 and
        // 4 the call uses 0.5 and 4, and a slot holding 2 comes out near 0.5.
        self.inversePositive(res, lowerBound, upperBound, bitResolution);
        // The result is a separate object from src, and the policy index 0 of this registration
        // refers to it. The methods here that return a new ciphertext carry that policy; those
        // that write into an argument do without it.
        return res;
      },
      py::arg("src"), py::arg("lower_bound"), py::arg("upper_bound"),
      py::arg("bit_resolution") = 5, keep_context_alive<0>(),
      methodDocstring(std::string(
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
  const std::string compareDoc =
      "Comparison of two numbers. The result is 1 where a > b, 0 where a < b\n"
      "and 0.5 where a == b, computed as sign(a-b).\n\n"
      ":param a: The first ciphertext.\n:type a: CTile\n";
  // The description of compare is cut in two because the lines about b differ between the methods
  // and have to stand in the middle. For max_possible_abs_of_diff the ranges of both inputs count:
  // with a in [0, 10] and b in [-5, 5] the difference runs from -5 to 15, so the bound is 15 and
  // not 10.
  const std::string compareRest =
      ":param g_rep: Repetitions of g(x). See further explanation in sign()\n"
      ":type g_rep: int\n"
      ":param f_rep: Repetitions of f(x). See further explanation in sign()\n"
      ":type f_rep: int\n"
      ":param max_possible_abs_of_diff: An upper bound on the absolute\n"
      "    difference of a and b; the tighter it is, the more accurate the result.\n"
      ":type max_possible_abs_of_diff: float\n";
  // Shared by sign and sign_in_place, and it states the defaults 1 and false, so the py::arg
  // values of both must agree with it. The repetition counts set the cost: by the formula in the
  // docstring of sign_in_place, g_rep 3 and f_rep 2 consume a depth of 3*(3+2) = 15, and each
  // further repetition of either polynomial adds 3.
  const std::string signArgs =
      ":param g_rep: Repetitions of the giant-step polynomial g(x).\n:type g_rep: int\n"
      ":param f_rep: Repetitions of the baby-step polynomial f(x).\n:type f_rep: int\n"
      ":param max_abs_val: An upper bound on the absolute value of a. Defaults to 1.\n"
      ":type max_abs_val: float\n"
      ":param binary_res: If true the result is close to 0 for a < 0 and close\n"
      "    to 1 for a > 0, otherwise close to -1 and 1. Defaults to false.\n"
      ":type binary_res: bool\n";
  // Member pointers are bound directly where the C++ signature already suits Python: the arguments
  // follow in the C++ order and the names only label them. A parameter taken as a non-const
  // reference is the caller's own Python object, so the in-place methods change it visibly. For
  // slots a = 3, 5, 4 and b = 4, 4, 4, compare gives values near 0, 1 and 0.5.
  // max_possible_abs_of_diff has no default, unlike max_abs_val of sign, because no general bound
  // on a difference can be assumed.
  c.def("compareInPlace", &FunctionEvaluator::compareInPlace, py::arg("a"), py::arg("b"),
        py::arg("g_rep"), py::arg("f_rep"), py::arg("max_possible_abs_of_diff"),
        methodDocstring(compareDoc + ":param b: The second Tile.\n:type b: Tile\n" + compareRest +
         "The result is written into a.\n")
            .c_str())
      .def("compare", &FunctionEvaluator::compare, py::arg("a"), py::arg("b"),
           py::arg("g_rep"), py::arg("f_rep"), py::arg("max_possible_abs_of_diff"),
           keep_context_alive<0>(),
           methodDocstring(compareDoc + ":param b: The second ciphertext.\n:type b: Tile\n" + compareRest +
            ":return: The comparison result.\n:rtype: CTile\n")
               .c_str())
      .def("sign", &FunctionEvaluator::sign, py::arg("a"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_abs_val") = 1, py::arg("binary_res") = false, keep_context_alive<0>(),
           methodDocstring("Returns the approximated sign of a, computed by applying the degree-7\n"
            "polynomial g(x) g_rep times and then the degree-7 polynomial f(x)\n"
            "f_rep times. a must lie in [-max_abs_val, max_abs_val].\n\n"
            ":param a: The input ciphertext.\n:type a: CTile\n" +
            signArgs + ":return: The sign.\n:rtype: CTile\n")
               .c_str())
      .def("sign_in_place", &FunctionEvaluator::signInPlace, py::arg("a"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_abs_val") = 1, py::arg("binary_res") = false,
           methodDocstring("Computes the approximated sign of a in place. g(x) is a giant-step\n"
            "polynomial that pushes an input in (-1, 1) close to -1 or 1; f(x) is a\n"
            "baby-step polynomial that brings a value already close to -1 or 1\n"
            "closer. Setting f_rep to 1, 2 or 3 and raising g_rep until the\n"
            "accuracy suffices is recommended. The multiplication depth consumed\n"
            "is 3*(gRep+fRep). For example, g_rep 3 and f_rep 2 give a maximum\n"
            "error of 1.9e-05 for abs(x) in [2^(-7), 1], 4 and 2 give 1.4e-06 for\n"
            "[2^(-9), 1], 5 and 2 give 1.1e-07 for [2^(-11), 1]. The sign optimizer\n"
            "chooses the pair for a target error.\n\n"
            ":param a: The input ciphertext; it holds the result.\n:type a: CTile\n" +
            signArgs)
               .c_str())
      .def(
          "one_hot",
          [](const FunctionEvaluator& self, const CTile& src, const DoubleArray& values) {
            // oneHot delivers its result through its first parameter, so an empty vector is
            // created for it here and Python gets it as a return value. This spares the Python
            // caller from preparing an output list.
            std::vector<CTile> res;
            // The order of the possible values fixes the order of the indicators. With src slots
            // 2, 5, 1 and possible values 1, 2, 5, the first indicator approximates 0, 0, 1, the
            // second 1, 0, 0 and the third 0, 1, 0. The values go through toVector, so a
            // two-dimensional array is accepted and read row by row.
            self.oneHot(res, src, toVector(values));
            // Here the policy index 0 stands for the whole list and not for a single ciphertext,
            // so the policy has to cope with a vector of tiles as well as with one tile.
            return res;
          },
          py::arg("src"), py::arg("possible_values"), keep_context_alive<0>(),
          methodDocstring("For a ciphertext src and a list possible_values of the values that\n"
          "occur in it, returns one indicator ciphertext per possible value: the\n"
          "i-th holds 1 in slot j only if src[j] equals possible_values[i], and 0\n"
          "otherwise.\n\n"
          ":param src: The input ciphertext.\n:type src: CTile\n"
          ":param possible_values: The possible values.\n:type possible_values: list\n"
          ":return: The indicators.\n:rtype: CTileVector\n").c_str())
      .def("gelu_by_sigmoid", &FunctionEvaluator::geluBySigmoid, py::arg("x"), py::arg("scale"),
           methodDocstring("Calculates (an approximation of) GELU(x) in place.\n\n"
           ":param x: The ciphertext; it holds the result.\n:type x: CTile\n"
           ":param scale: scale to divide x by in order to compute sigmoid from sign.\n"
           ":type scale: float\n").c_str())
      .def("relu_by_sign15", &FunctionEvaluator::reluBySign15, py::arg("x"),
           py::arg("max_abs_val"),
           methodDocstring("Calculates (an approximation of) ReLU(x) in place, assuming x lies in\n"
           "[-max_abs_val, max_abs_val].\n\n"
           ":param x: The ciphertext; it holds the result.\n:type x: CTile\n"
           ":param max_abs_val: Maximal expected absolute value of value in the slots of x\n"
           ":type max_abs_val: float\n").c_str());

  // 10 - 11.
  c.def(
       "poly_eval_by_roots",
       [](const FunctionEvaluator& self, const CTile& src,
          const std::vector<std::complex<double>>& roots, double coef,
          int blockSize) {
         // The output tile is created on the context of src, not copied from it, because
         // polyEvalByRoots takes its output and its input as separate arguments. Nothing from the
         // value of src needs to be in res beforehand.
         CTile res(src.getHeContext());
         // The output comes first in the C++ call although Python passes src first. With roots 1
         // and 3 and coef 2, a slot holding 5 becomes 2*(5-1)*(5-3) = 16. Roots are complex, so a
         // polynomial without real roots can be given too: i and -i with coef 1 stand for x^2 + 1.
         self.polyEvalByRoots(res, src, roots, coef, blockSize);
         // Returning the tile sets this method apart from pow, poly_eval and
         // composite_polynomial_evaluation, where the Python caller supplies res and the method
         // fills it.
         return res;
       },
       py::arg("src"), py::arg("roots"), py::arg("coef"),
       py::arg("block_size") = -1, keep_context_alive<0>(),
       methodDocstring(std::string("Evaluates the polynomial given by its roots (r1, ..., rn), "
                    "namely\ncoef * (x - r1) * ... * (x - rn).\n\n") +
        rootsDoc + ":return: The result.\n:rtype: CTile\n")
           .c_str())
      .def("poly_eval_by_roots_in_place", &FunctionEvaluator::polyEvalByRootsInPlace,
           py::arg("src"), py::arg("roots"), py::arg("coef"),
           py::arg("block_size") = -1,
           methodDocstring(std::string("Evaluates the polynomial given by its roots (r1, ..., "
                        "rn), namely\ncoef * (x - r1) * ... * (x - rn), in place: "
                        "src holds the result.\n\n") +
            rootsDoc)
               .c_str());

  // 12 - 13.
  c.def("poly_eval_needs_bs",
        py::overload_cast<const CTile&, int, bool>(&FunctionEvaluator::polyEvalNeedBs,
                                                   py::const_),
        py::arg("src"), py::arg("num_encrypted_coefs"), py::arg("normalized"),
        methodDocstring(std::string("Tells whether bootstrapping will be required to complete the\n"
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
            // The two overloads of this name are told apart by their arguments: a count with a
            // bool selects the one above, an array with an EvalType this one. The coefficients are
            // in ascending order of power, so 4, 0, 3 means 4 + 3*x^2. The temporary vector lives
            // until the call has returned. src is const and no evaluation result is produced, just
            // the answer.
            return self.polyEvalNeedBs(src, toVector(coeffs), type);
          },
          py::arg("src"), py::arg("coeffs"), py::arg("type"),
          methodDocstring("Tells whether bootstrapping will be required to evaluate the\n"
          "polynomial with the given coefficients on src by the given method.\n\n"
          ":param src: The input ciphertext.\n:type src: CTile\n"
          ":param coeffs: The coefficients, coeffs[0] being the free one.\n"
          ":type coeffs: numpy.ndarray\n"
          ":param type: The evaluation algorithm (see EvalType).\n"
          ":type type: EvalType\n:rtype: bool\n").c_str());

  // 14.
  c.def(
      "multiply_many",
      [](const FunctionEvaluator& self, const std::vector<CTileTensor>& cts) {
        // The library's product takes the context of its factors; the
        // evaluator's own refuses factors of another.
        validateOwnContext(self.getHeContext(), cts);
        // The function is static and uses nothing of self, so the check before it is the sole link
        // between the factors and this evaluator. It has to come first: a list that is refused
        // then costs no homomorphic multiplication. pybind11 reports std::invalid_argument as
        // ValueError, the error type that the docstring promises.
        return FunctionEvaluator::multiplyMany(cts);
      },
      py::arg("cts"), keep_context_alive<0>(),
      methodDocstring("Returns the product of the given tile tensors. The multiplication\n"
      "depth consumed is ceil(log(n)) for n tensors.\n\n"
      ":param cts: The tile tensors to multiply, of this evaluator's context.\n"
      ":type cts: CTileTensorVector\n"
      ":return: The product.\n:rtype: CTileTensor\n"
      ":raises ValueError: If the list is empty, or holds a tensor of another context.\n").c_str());

  // 15 - 17.
  c.def("sqrt", &FunctionEvaluator::sqrt, py::arg("src"), py::arg("bit_resolution"),
        methodDocstring("Approximates sqrt(src) for src in [0,1], in place. A higher\n"
        "bit_resolution gives better accuracy at the cost of multiplication\n"
        "depth and latency.\n\n"
        ":param src: The ciphertext; it holds the result.\n:type src: CTile\n"
        ":param bit_resolution: The number of iterations.\n"
        ":type bit_resolution: int\n").c_str())
      .def(
          "inverse_positive_without_scaling",
          &onCopy<&FunctionEvaluator::inversePositiveWithoutScaling>,
          py::arg("src"), py::arg("bit_resolution") = 5, keep_context_alive<0>(),
          methodDocstring(std::string("Calculates (an approximation of) 1/src. src must be in "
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
          methodDocstring(std::string("Calculates (an approximation of) 1/src. src must be in "
                       "the range(-sqrt(2), sqrt(2)), \nand the approximation "
                       "becomes less accurate near the boundaries.\n\n"
                       ":param src: The ciphertext to invert; it is not changed.\n"
                       ":type src: CTile\n") +
           bitResolutionDoc + ":return: The result.\n:rtype: CTile\n")
              .c_str());

  // 18 - 24: sign by Remez polynomials, minimum, absolute value, sigmoid.
  const std::string remezDoc =
      "the approximated sign of src as a composition of three Remez\n"
      "polynomials, consuming a multiplication depth of 12. The error stays\n"
      "below 0.1 where abs(src)/max_abs_val >= 2^-9 and is of order 1e-4 or\n"
      "less where abs(src)/max_abs_val >= 2^-8.\n\n"
      ":param src: The input ciphertext; it is not changed.\n:type src: CTile\n"
      ":param max_abs_val: The bound on abs(src) that scales the input.\n"
      ":type max_abs_val: float\n"
      ":param binary_res: If true the result is close to 0 for src < 0 and 1\n"
      "    for src > 0, otherwise close to -1 and 1. Defaults to false.\n"
      ":type binary_res: bool\n:return: The sign.\n:rtype: CTile\n";
  // remezDoc starts in mid-sentence so that each method can put its own opening before it. Its
  // error bounds scale with max_abs_val: for 8, the error stays below 0.1 from abs(src) = 8/512 =
  // 0.015625 on, and reaches the order of 1e-4 from 0.03125 on. The two overloads of min in this
  // statement differ in min_indicators, a list of tiles or one tile. With delay_mul_by_half, a = 3
  // and b = 5 leave about 6 in min_res, so the caller must account for the factor 2.
  c.def("composite_remez_depth12_sign", &FunctionEvaluator::compositeRemezDepth12Sign,
        py::arg("src"), py::arg("max_abs_val"), py::arg("binary_res") = false,
        keep_context_alive<0>(), methodDocstring("Returns " + remezDoc).c_str())
      .def(
          "composite_remez_depth12_sign_in_place",
          [](const FunctionEvaluator& self, const CTile& src, double maxAbsVal, bool binaryRes) {
            // In spite of the Python name, src stays as it was and the sign is returned, so a
            // caller must use the return value. This differs from sign_in_place, which leaves its
            // result in the argument. The const parameter makes the copy necessary, since the C++
            // method needs a tile it can write to.
            CTile res = src;
            // Runs the in-place C++ routine itself, so Python can reach that code path separately
            // from composite_remez_depth12_sign. With binary_res a negative slot tends to 0 in
            // place of -1, while a positive one tends to 1 either way.
            self.compositeRemezDepth12SignInPlace(res, maxAbsVal, binaryRes);
            // The copy leaves as a new object and, like the result of the method registered before
            // it, falls under the policy for index 0.
            return res;
          },
          py::arg("src"), py::arg("max_abs_val"), py::arg("binary_res") = false,
          keep_context_alive<0>(), methodDocstring("Computes, as an in-place computation on a copy, " + remezDoc).c_str())
      .def("min",
           py::overload_cast<CTile&, std::vector<CTile>&, const std::vector<CTile>&, int, int,
                             double>(&FunctionEvaluator::min, py::const_),
           py::arg("min_res"), py::arg("min_indicators"), py::arg("cs"), py::arg("g_rep"),
           py::arg("f_rep"), py::arg("max_diff") = 1,
           methodDocstring("Stores the minimum of the tiles cs in min_res and, in element i of\n"
           "min_indicators, a tile holding 1 where cs[i] is the minimum and 0\n"
           "otherwise. Greater g_rep and f_rep give greater accuracy at the cost\n"
           "of run time and multiplication depth.\n\n"
           ":param min_res: Receives the minimum.\n:type min_res: CTile\n"
           ":param min_indicators: Receives the indicators.\n:type min_indicators: CTileVector\n"
           ":param cs: The tiles.\n:type cs: CTileVector\n"
           ":param g_rep: Repetitions of g(x).\n:type g_rep: int\n"
           ":param f_rep: Repetitions of f(x).\n:type f_rep: int\n"
           ":param max_diff: The maximum absolute difference between two values of cs.\n"
           ":type max_diff: float\n").c_str())
      .def("min",
           py::overload_cast<CTile&, CTile&, const CTile&, const CTile&, int, int, double, bool>(
               &FunctionEvaluator::min, py::const_),
           py::arg("min_res"), py::arg("min_indicators"), py::arg("a"), py::arg("b"),
           py::arg("g_rep"), py::arg("f_rep"), py::arg("max_diff") = 1,
           py::arg("delay_mul_by_half") = false,
           methodDocstring("Computes min(a,b) into min_res and the indicator (1 where a < b, 0\n"
           "otherwise) into min_indicators.\n\n"
           ":param min_res: Receives the minimum.\n:type min_res: CTile\n"
           ":param min_indicators: Receives the indicator.\n:type min_indicators: CTile\n"
           ":param a: The first ciphertext.\n:type a: CTile\n"
           ":param b: The second ciphertext.\n:type b: CTile\n"
           ":param g_rep: Repetitions of g(x).\n:type g_rep: int\n"
           ":param f_rep: Repetitions of f(x).\n:type f_rep: int\n"
           ":param max_diff: Bounds the absolute difference of a and b.\n:type max_diff: float\n"
           ":param delay_mul_by_half: If true, min_res holds two times min(a,b) and\n"
           "    the operation consumes one chain index less in min_res.\n"
           ":type delay_mul_by_half: bool\n").c_str())
      .def("abs", &FunctionEvaluator::abs, py::arg("a"), py::arg("g_rep"), py::arg("f_rep"),
           py::arg("max_possible_abs_value"), keep_context_alive<0>(),
           methodDocstring("Calculates absolute value. This method return the absolute value of a cipher text.\n\n"
           ":param a: The ciphertext.\n:type a: CTile\n"
           ":param g_rep: Repetitions of g(x).\n:type g_rep: int\n"
           ":param f_rep: Repetitions of f(x).\n:type f_rep: int\n"
           ":param max_possible_abs_value: The maximum absolute value possible for a.\n"
           ":type max_possible_abs_value: float\n:rtype: CTile\n").c_str())
      .def("sigmoid", &FunctionEvaluator::sigmoid, py::arg("res"), py::arg("src"),
           py::arg("type"),
           methodDocstring("A polynomial approximation of sigmoid.\n\n"
           ":param res: Receives the result.\n:type res: CTile\n"
           ":param src: The input.\n:type src: CTile\n"
           ":param type: The degree of the approximating polynomial (see SigmoidType).\n"
           ":type type: SigmoidType\n").c_str())
      .def("sigmoid_in_place", &FunctionEvaluator::sigmoidInPlace, py::arg("src"),
           py::arg("type"),
           methodDocstring("A polynomial approximation of sigmoid in place.\n\n"
           ":param src: The input; it receives the result.\n:type src: CTile\n"
           ":param type: The degree of the approximating polynomial (see SigmoidType).\n"
           ":type type: SigmoidType\n").c_str());

  // 25 - 26.
  c.def("pow_in_place", &FunctionEvaluator::powInPlace, py::arg("c"),
        py::arg("degree"), py::arg("non_linearized_monomials") = false,
        py::arg("non_scaled_monomials") = false, py::arg("ci") = 0,
        methodDocstring("Computes c^degree, in place.\n\n"
        ":param c: The ciphertext; it holds the result.\n:type c: CTile\n"
        ":param degree: The power, at least 0.\n:type degree: int\n"
        ":param non_linearized_monomials: If true the result is not linearized.\n"
        ":type non_linearized_monomials: bool\n"
        ":param non_scaled_monomials: If true the result is not scaled.\n"
        ":type non_scaled_monomials: bool\n"
        ":param ci: If not 0 the result's chain index set to ci\n:type ci: int\n").c_str())
      .def("pow", &FunctionEvaluator::pow, py::arg("res"), py::arg("src"),
           py::arg("degree"),
           methodDocstring("Computes src^degree, and stores the result into res.\n\n"
           ":param res: Receives the result.\n:type res: CTile\n"
           ":param src: The ciphertext; it is not changed.\n:type src: CTile\n"
           ":param degree: The power, at least 0.\n:type degree: int\n").c_str());

  // 27 - 28.
  const char* const compositeDoc =
      ":param polys: The polynomials; polys[0] is evaluated first, and "
      "polys[i][0] is the free coefficient of the i-th polynomial.\n"
      ":type polys: list[list[float]]\n"
      ":param type: The evaluation algorithm (see EvalType).\n"
      ":type type: EvalType\n";
  // The order of polys matters, since composition does not commute. With polys [[1, 2], [0, 0, 1]]
  // a slot holding 3 first becomes 1 + 2*3 = 7 and then 7^2 = 49; the reverse order would give 1 +
  // 2*9 = 19. The shared text is a plain character pointer, so the literal before it is wrapped in
  // std::string to make the concatenation possible. The default MIN_DEPTH relies on EvalType
  // having been registered above.
  c.def("composite_polynomial_evaluation_in_place",
        &FunctionEvaluator::compositePolynomialEvaluationInPlace, py::arg("src"),
        py::arg("polys"), py::arg("type") = MIN_DEPTH,
        methodDocstring(std::string("Evaluates the composition of the given polynomials on src, "
                     "in place.\n\n:param src: The ciphertext; it holds the "
                     "result.\n:type src: CTile\n") +
         compositeDoc)
            .c_str())
      .def("composite_polynomial_evaluation",
           &FunctionEvaluator::compositePolynomialEvaluation, py::arg("res"),
           py::arg("src"), py::arg("polys"), py::arg("type") = MIN_DEPTH,
           methodDocstring(std::string("Evaluates the composition of the given polynomials on "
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
               methodDocstring(std::string("Returns the required multiplication depth to "
                            "evaluate the described polynomial.\n\n"
                            ":param num_encrypted_coefs: The number of "
                            "coefficients.\n:type num_encrypted_coefs: int\n") +
                normalizedDoc + ":rtype: int\n")
                   .c_str())
      .def_static("get_poly_eval_mul_depth",
                  py::overload_cast<const std::vector<double>&, EvalType>(
                      &FunctionEvaluator::getPolyEvalMulDepth),
                  py::arg("coefs"), py::arg("type"),
                  methodDocstring("Returns the required multiplication depth to evaluate the\n"
                  "given polynomial by the given method.\n\n"
                  ":param coefs: The coefficients, coefs[0] being the free one.\n"
                  ":type coefs: list[float]\n"
                  ":param type: The evaluation algorithm (see EvalType).\n"
                  ":type type: EvalType\n:rtype: int\n").c_str());

  // 31 - 34.
  const char* const ignoreFreeDoc =
      ":param ignore_free_coef: If true, coefs[0] is not added to the result.\n"
      ":type ignore_free_coef: bool\n";
  // Three overloads share this name, and overload_cast picks each C++ one by its parameter types.
  // Encrypted coefficients lead to the first two, where a list of chain indexes as the third
  // argument selects the second; a list of floats leads to the third, which takes an EvalType and
  // no flags. As a worked case, coefficients 1, 2, 3 and a slot holding 2 give 1 + 4 + 12 = 17;
  // normalized adds 2^3 for 25, and ignore_free_coef then drops the 1 for 24. poly_eval takes
  // plain coefficients and writes to res, so src is kept.
  c.def("poly_eval_in_place",
        py::overload_cast<CTile&, const std::vector<CTile>&, bool, bool>(
            &FunctionEvaluator::polyEvalInPlace, py::const_),
        py::arg("src"), py::arg("coefs"), py::arg("normalized") = false,
        py::arg("ignore_free_coef") = false,
        methodDocstring(std::string("Evaluates the polynomial with the (encrypted) "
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
           methodDocstring(std::string("Evaluates the polynomial with the (encrypted) "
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
           methodDocstring("Evaluates the polynomial with coefficients coefs on src, in place.\n\n"
           ":param src: The ciphertext; it holds the result.\n:type src: CTile\n"
           ":param coefs: The coefficients, coefs[0] being the free one.\n"
           ":type coefs: list[float]\n"
           ":param type: The evaluation algorithm (see EvalType).\n"
           ":type type: EvalType\n").c_str())
      .def("poly_eval", &FunctionEvaluator::polyEval, py::arg("res"), py::arg("src"),
           py::arg("coefs"), py::arg("type") = MIN_DEPTH,
           methodDocstring("Evaluates the polynomial with coefficients coefs on src and stores\n"
           "the result in res.\n\n"
           ":param res: Receives the result.\n:type res: CTile\n"
           ":param src: The ciphertext; it is not changed.\n:type src: CTile\n"
           ":param coefs: The coefficients, coefs[0] being the free one.\n"
           ":type coefs: list[float]\n"
           ":param type: The evaluation algorithm (see EvalType).\n"
           ":type type: EvalType\n").c_str());
}

} // namespace python
} // namespace kestrova
