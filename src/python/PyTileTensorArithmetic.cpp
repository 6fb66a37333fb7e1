// The element-wise arithmetic of ciphertext tile tensors in Python, the
// products and sums of the tile-tensor base and its integrity check.

#include "python/PyTileTensorArithmetic.h"

#include "python/PyStl.h"

#include "math/PTileTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"
#include "python/PyPlainValues.h"
#include "python/PyStrictNumbers.h"

namespace kestrova {
namespace python {

namespace {


// An in-place operation of CTileTensor with one tile-tensor operand:
// other is Other (CTileTensor, PTileTensor or TileTensor).
template <typename Other>
void defInPlace(PyCTileTensorClass& c,
                const char* name,
                void (CTileTensor::*op)(const Other&),
                const Lines& doc)
{
  // The lambda copies the member pointer, since the parameter op is gone by the time Python calls
  // the method. The operation returns void, so Python gets None and calls cannot be chained. The
  // docstring is a temporary that lives to the end of this statement, which is enough because
  // pybind11 keeps its own copy.
  c.def(
      name, [op](CTileTensor& self, const Other& other) { (self.*op)(other); },
      py::arg("other"), tileTensorMethodDoc(doc).c_str());
}

// A copying twin of CTileTensor with one tile-tensor operand named arg.
template <typename Other>
void defCopying(PyCTileTensorClass& c,
                const char* name,
                const char* arg,
                CTileTensor (CTileTensor::*op)(const Other&) const,
                const Lines& doc)
{
  // The policy keep_context_alive is given index 0, which in pybind11's numbering is the returned
  // object. The methods made by defInPlace do without it, as they hand out no new tensor. A
  // further method that returns a tensor should carry it like its neighbours here.
  c.def(
      name,
      [op](const CTileTensor& self, const Other& other) {
        // op is a const member, so self is left unchanged and the result is a separate
        // CTileTensor.
        return (self.*op)(other);
      },
      py::arg(arg), keep_context_alive<0>(),
      tileTensorMethodDoc(doc + Lines{":rtype: CTileTensor"}).c_str());
}

// A copying twin of CTileTensor without operand.
void defCopying(PyCTileTensorClass& c,
                const char* name,
                CTileTensor (CTileTensor::*op)() const,
                const Lines& doc)
{
  // This overload differs from the template by its argument count: four arguments select it, five
  // the template. It adds an empty line before ":rtype:" because the callers' text ends in prose,
  // whereas the template's callers end in a parameter block that the return type follows directly.
  c.def(
      name, [op](const CTileTensor& self) { return (self.*op)(); },
      keep_context_alive<0>(),
      tileTensorMethodDoc(doc + Lines{"", ":rtype: CTileTensor"}).c_str());
}

// The docstring of an operation on two ciphertext tile tensors.
Lines elementwise(const std::string& first,
                  const std::string& relies,
                  const std::string& otherText)
{
  // Gives five lines: the two sentences, an empty line that ends the paragraph, then ":param
  // other:" and ":type other:". Lines is an alias of a standard vector, so its operator+ is found
  // through the enclosing namespace. Another operator+ declared in this unnamed namespace would
  // hide it.
  return Lines{first, relies, ""} + param("other", otherText, "CTileTensor");
}

// The docstring of an operation dispatching on the operand's class.
Lines dispatching(const std::string& first, const std::string& otherText)
{
  // Has no "relies" line, since the method that does the work depends on the operand's class at
  // run time. The callers name both candidates in the first sentence.
  return Lines{first, ""} + param("other", otherText, "TileTensor");
}

// The docstring of an operation with a plaintext tile tensor.
Lines plain(const std::string& first,
            const std::string& relies,
            const std::string& otherText)
{
  // Same five-line layout as elementwise, with PTileTensor as the documented operand type.
  return Lines{first, relies, ""} + param("other", otherText, "PTileTensor");
}

} // namespace

std::string tileTensorMethodDoc(const std::vector<std::string>& lines)
{
  // Every entry ends in a newline, the last one included, and an empty entry becomes a blank line:
  // {"a", "", "b"} turns into "a\n\nb\n". Indentation is left to methodDocstring, so entries are
  // passed without leading blanks.
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return methodDocstring(text);
}

// Registers the products and sums on the base class, so that Python objects of classes derived
// from TileTensor inherit them. The operand is a CTileTensor in all four, and so is the result.
// This is why the copying methods of CTileTensor further down include no get_add or get_multiply.
void bindTileTensorProducts(PyTileTensorClass& c)
{
  // One row of the table below. The strings are literals and outlive the function, while the rows
  // themselves do not.
  struct Product
  {
    const char* name;
    CTileTensor (TileTensor::*op)(const CTileTensor&) const;
    const char* first;
    const char* relies;
  };
  // The loop takes its length from this table, so a new row is enough to add a method of the same
  // signature. The exact pointer type in Product also selects the matching member if a name is
  // overloaded.
  const Product products[] = {
      {"get_multiply", &TileTensor::getMultiply,
       "Returns the element-wise product of this and other.",
       "Relies on CTile::multiply."},
      {"get_multiply_raw", &TileTensor::getMultiplyRaw,
       "Returns the element-wise product of this and other.",
       "Relies on CTile::multiplyRaw."},
      {"get_add", &TileTensor::getAdd,
       "Returns the element-wise sum of this and other.",
       "Relies on CTile::add."},
      {"get_add_raw", &TileTensor::getAddRaw,
       "Returns the element-wise sum of this and other.",
       "Relies on CTile::addRaw."}};
  for (const Product& p : products) {
    // Copied out of the row because the lambda runs long after this function has returned.
    // Capturing p by reference would leave it pointing into a table that no longer exists.
    const auto op = p.op;
    c.def(
        p.name,
        [op](const TileTensor& self, const CTileTensor& other) {
          return (self.*op)(other);
        },
        py::arg("other"), keep_context_alive<0>(),
        tileTensorMethodDoc(
            Lines{p.first, p.relies, ""} +
            param("other", "The other operand.", "CTileTensor") +
            Lines{":rtype: CTileTensor"})
            .c_str());
  }
}

void bindTileTensorIntegrity(PyTileTensorClass& c)
{
  // The default of 1e-6 belongs to the Python signature: the wrapper passes epsilon explicitly on
  // each call, so a default declared in C++ would have no effect here.
  c.def(
      "assert_integrity",
      [](const TileTensor& self, double epsilon) {
        // The return value is handed on, so a caller can see how close a passing tensor came to
        // the limit.
        return self.assertIntegrity(epsilon);
      },
      py::arg("epsilon") = 1e-6,
      tileTensorMethodDoc(
          Lines{"Validates the integrity of the tile tensor, for internal "
                "checks: every slot",
                "must hold what the shape states within epsilon.", ""} +
          param("epsilon", "The largest difference allowed.", "float") +
          Lines{":returns: The maximal difference found.", ":rtype: float",
                ":raises RuntimeError: If test fails."})
          .c_str());
}

// The refusal of the scalar operations on BGV, which compute on whole numbers.
const char* const BGV_WHOLE_NUMBERS =
    ":raises ValueError: On OpenFheBgvContext, which takes whole numbers modulo the plaintext modulus (an int, "
    "Decimal, Fraction or numpy long double of any size exactly, a float with no fractional part by its value), "
    "for one that is not whole.";

// The methods registered here change the tensor they are called on. multiply_scalar is the one
// name registered twice, and the order of its two forms matters, because pybind11 tries overloads
// in the order of registration. The other names each have a single form, so their order does not
// affect which function a call reaches.
void bindCTileTensorArithmetic(PyCTileTensorClass& c)
{
  // Naming Other explicitly fixes the parameter type of the member pointer. If the C++ method has
  // overloads, the one taking a CTileTensor is picked, and a signature that does not fit fails to
  // compile.
  defInPlace<CTileTensor>(
      c, "add", &CTileTensor::add,
      elementwise("Elementwise add with other CTileTensor.",
                  "Relies on CTile::add.", "other CTileTensor to add."));
  // With TileTensor as operand type, the Python method accepts an encrypted or a plaintext tensor,
  // which suits callers that do not know which they hold. It has its own name and is no overload
  // of add, so add keeps accepting ciphertext tensors only.
  defInPlace<TileTensor>(
      c, "add_tile_tensor", &CTileTensor::addTileTensor,
      dispatching("Calls add(const CTileTensor&) or addPlain(const "
                  "PTileTensor&) depending on argument type.",
                  "Other TileTensor to add to."));
  // The raw variants are separate Python methods, not a flag on the ordinary ones, so the choice
  // is visible at each call.
  defInPlace<CTileTensor>(
      c, "add_raw", &CTileTensor::addRaw,
      elementwise("Elementwise add with other CTileTensor.",
                  "Relies on CTile::add_raw.", "other CTileTensor to add."));
  defInPlace<TileTensor>(
      c, "add_tile_tensor_raw", &CTileTensor::addTileTensorRaw,
      dispatching("Calls addRaw(const CTileTensor&) or addPlainRaw(const "
                  "PTileTensor&) depending on argument type.",
                  "other TileTensor to add."));
  // The operands are not interchangeable: other is subtracted from self and the difference is
  // stored in self. A slot with 5 in self and 2 in other ends up as 3.
  defInPlace<CTileTensor>(
      c, "sub", &CTileTensor::sub,
      elementwise("Elementwise sub with other CTileTensor.",
                  "Relies on CTile::sub.", "other CTileTensor to subtract."));
  defInPlace<TileTensor>(
      c, "sub_tile_tensor", &CTileTensor::subTileTensor,
      dispatching("Calls sub(const CTileTensor&) or subPlain(const "
                  "PTileTensor&) depending on argument type.",
                  "Other TileTensor to subtract."));
  defInPlace<CTileTensor>(
      c, "sub_raw", &CTileTensor::subRaw,
      elementwise("Elementwise sub with other CTileTensor.",
                  "Relies on CTile::sub_raw.",
                  "other CTileTensor to subtract."));
  defInPlace<TileTensor>(
      c, "sub_tile_tensor_raw", &CTileTensor::subTileTensorRaw,
      dispatching(" Calls subRaw(const CTileTensor&) or subPlainRaw(const "
                  "PTileTensor&) depending on argument type.",
                  "Other TileTensor to subtract."));
  // The product replaces the contents of self. To keep the factor, a caller uses get_multiply,
  // which is registered on the base class.
  defInPlace<CTileTensor>(
      c, "multiply", &CTileTensor::multiply,
      elementwise("Elementwise multiplication with other CTileTensor.",
                  "Relies on CTile::multiply.",
                  "other CTileTensor to multiply by."));
  defInPlace<TileTensor>(
      c, "multiply_tile_tensor", &CTileTensor::multiplyTileTensor,
      dispatching("Calls multiply(const CTileTensor&) or multiplyPlain(const "
                  "PTileTensor&) depending on argument type.",
                  "Other TileTensor to multiply to."));
  defInPlace<TileTensor>(
      c, "multiply_tile_tensor_raw", &CTileTensor::multiplyTileTensorRaw,
      dispatching("Calls multiplyRaw(const CTileTensor&) or "
                  "multiplyPlainRaw(const PTileTensor&) depending on argument "
                  "type.",
                  "Other TileTensor to multiply to."));
  defInPlace<CTileTensor>(
      c, "multiply_raw", &CTileTensor::multiplyRaw,
      elementwise("Elementwise multiplication with other CTileTensor.",
                  "Relies on CTile::multiply_raw.",
                  "other CTileTensor to multiply by."));
  // From here on the operand is a PTileTensor, so self stays encrypted while the other side is
  // plain. The operand is taken by const reference and receives no result.
  defInPlace<PTileTensor>(
      c, "add_plain", &CTileTensor::addPlain,
      plain("Elementwise add with other (plaintext) PTileTensor.",
            "Relies on CTile::add_plain.", "other PTileTensor to add."));
  defInPlace<PTileTensor>(
      c, "add_plain_raw", &CTileTensor::addPlainRaw,
      plain("Elementwise add with other (plaintext) PTileTensor.",
            "Relies on CTile::add_plain_raw.", "other PTileTensor to add."));
  defInPlace<PTileTensor>(
      c, "sub_plain", &CTileTensor::subPlain,
      plain("Elementwise sub with other (plaintext) PTileTensor.",
            "Relies on CTile::sub_plain.", "other PTileTensor to subtract."));
  defInPlace<PTileTensor>(
      c, "sub_plain_raw", &CTileTensor::subPlainRaw,
      plain("Elementwise sub with other (plaintext) PTileTensor.",
            "Relies on CTile::sub_plain_raw.",
            "other PTileTensor to subtract."));
  defInPlace<PTileTensor>(
      c, "multiply_plain", &CTileTensor::multiplyPlain,
      plain("Elementwise multiply by other (plaintext) PTileTensor.",
            "Relies on CTile::multiply_plain.",
            "other PTileTensor to multiply by."));
  defInPlace<PTileTensor>(
      c, "multiply_plain_raw", &CTileTensor::multiplyPlainRaw,
      plain("Elementwise multiply by other (plaintext) PTileTensor.",
            "Relies on CTile::multiply_plain_raw.",
            "other PTileTensor to multiply by."));

  // Only an exact integer takes the integer form: a float, a numpy floating
  // scalar or any other number goes on to the floating-point form instead of
  // being truncated.
  c.def(
      "multiply_scalar",
      [](CTileTensor& self, StrictInt<long> scalar) {
        // The type of the argument selects the C++ overload, and the two behave differently. By
        // their docstrings, multiply_scalar(3) comes here and leaves unknown values in unused
        // slots, while multiply_scalar(3.0) goes to the next form and sets those slots to zero.
        // Turning the value into a double here would silently change the first case into the
        // second.
        self.multiplyScalar(scalar.value);
      },
      py::arg("scalar"),
      tileTensorMethodDoc(
          Lines{"Multiplies all used elements by an integer scalar; may "
                "consume one chain index.",
                "This variant doesn't clear unknowns. The float variant of "
                "multiply_scalar does.",
                ""} +
          param("scalar", "int value to multiply by.", "int"))
          .c_str())
      .def(
          "multiply_scalar",
          [](CTileTensor& self, const PlainReal<StrictDouble>& scalar) {
            // The scalar is resolved against the tensor's own context, because the numbers allowed
            // depend on the scheme: 2.5 is refused on BGV, where 2.0 counts as 2. The conversion
            // is an argument of the call, so if it throws, the multiplication has not begun and
            // the tensor is unchanged.
            self.multiplyScalar(plainValue(self.getHeContext(), scalar, "CTileTensor.multiply_scalar", "factor"));
          },
          py::arg("scalar"),
          tileTensorMethodDoc(
              Lines{"Multiplies all used elements by the scalar and "
                    "consumes one chain index.",
                    "Unused elements become zero, so unknown unused "
                    "elements are eliminated.",
                    ""} +
              param("scalar", "double value to multiply by.", "float") +
              Lines{BGV_WHOLE_NUMBERS})
              .c_str())
      .def(
          "multiply_scalar_raw",
          [](CTileTensor& self, const PlainReal<double>& scalar) {
            // There is no separate integer form here, so whole numbers take this path too. Unused
            // slots keep their unknown values, and a caller who needs them zero uses the
            // floating-point form of multiply_scalar or calls clear_unknowns.
            self.multiplyScalarRaw(
                plainValue(self.getHeContext(), scalar, "CTileTensor.multiply_scalar_raw", "factor"));
          },
          py::arg("scalar"),
           tileTensorMethodDoc(
               Lines{"Elementwise multiply_scalar_raw. Relies on "
                     "CTile.multiply_scalar_raw. This",
                     "variant does not clear unknowns. multiply_scalar with "
                     "a double does.",
                     ""} +
               param("scalar", "double value to multiply by.", "float") +
               Lines{BGV_WHOLE_NUMBERS})
               .c_str())
      .def(
          "add_scalar",
          [](CTileTensor& self, const PlainReal<double>& scalar, bool keepUnknownsClear) {
            // With the default false, the constant also lands in the unused slots. Adding 5 to
            // used slots 1 and 2 followed by an unused 0 gives 6, 7 and 5; with
            // keep_unknowns_clear=True the last slot stays 0. Code that relies on zeros in unused
            // slots has to pass True.
            self.addScalar(plainValue(self.getHeContext(), scalar, "CTileTensor.add_scalar", "constant"),
                           keepUnknownsClear);
          },
          py::arg("scalar"), py::arg("keep_unknowns_clear") = false,
           tileTensorMethodDoc(
               Lines{"adds a double scalar value to all elements of this "
                     "tensor.",
                     ""} +
               param("scalar", "double value to add.", "float") +
               param("keep_unknowns_clear",
                     "Whether to add through a mask, keeping the unused "
                     "slots as they are; the default is 'false'.",
                     "bool") +
               Lines{BGV_WHOLE_NUMBERS})
               .c_str())
      .def("square", &CTileTensor::square,
           tileTensorMethodDoc(
               {"Elementwise square. Relies on CTile::square."})
               .c_str())
      .def("square_raw", &CTileTensor::squareRaw,
           tileTensorMethodDoc(
               {"Elementwise square. Relies on CTile::squareRaw."})
               .c_str())
      .def("negate", &CTileTensor::negate,
           tileTensorMethodDoc(
               {"Elementwise negate. Relies on CTile::negate."})
               .c_str());

}

void bindCTileTensorRescaling(PyCTileTensorClass& c)
{
  // One text serves all three methods. It is a named local because its c_str() is used by several
  // chained calls and must stay valid through the last one.
  const std::string everyTile =
      tileTensorMethodDoc({"Calls corresponding function for every CTile"});
  // The member pointers are given directly, without a lambda, which works as long as none of these
  // methods is overloaded. Adding a C++ overload would make the expression ambiguous and require a
  // cast or a wrapper.
  c.def("relinearize", &CTileTensor::relinearize, everyTile.c_str())
      .def("rescale", &CTileTensor::rescale, everyTile.c_str())
      .def("relinearize_and_rescale", &CTileTensor::relinearizeAndRescale,
           everyTile.c_str());
}

void bindCTileTensorClearUnknowns(PyCTileTensorClass& c)
{
  // Works in place on the whole tensor. get_clear_unknowns, registered at the end, gives a cleaned
  // copy and leaves the original as it was.
  c.def("clear_unknowns", &CTileTensor::clearUnknowns,
        tileTensorMethodDoc({"Clears all unknowns from this tile tensor."})
            .c_str());
}

// Registers the variants that return a new tensor. The two local helpers build the docstrings for
// ciphertext and plaintext operands, and the scalar forms are written out because their argument
// must first be converted with the tensor's context.
void bindCTileTensorArithmeticCopies(PyCTileTensorClass& c)
{
  // The sentence runs across two lines: ctDoc("sub", "CTile::sub", ...) gives "Returns the result
  // of elementwise sub of this and other", then "CTileTensor. Relies on CTile::sub." The final
  // stop is added here, so relies is passed without one.
  const auto ctDoc = [](const std::string& what, const std::string& relies,
                        const std::string& otherText) {
    return Lines{"Returns the result of elementwise " + what +
                     " of this and other",
                 "CTileTensor. Relies on " + relies + ".", ""} +
           param("other", otherText, "CTileTensor");
  };
  // Documents the operand as "plain", which must equal the argument name given to defCopying
  // below. That name is part of the Python interface: callers may write get_add_plain(plain=x),
  // and renaming it would break them.
  const auto ptDoc = [](const std::string& what, const std::string& relies,
                        const std::string& otherText) {
    return Lines{"Returns the result of elementwise " + what +
                     " of this and other",
                 "PTileTensor. Relies on " + relies + ".", ""} +
           param("plain", otherText, "PTileTensor");
  };
  // Returns self minus other and changes neither. The string "other" is the Python keyword and has
  // to match the name that ctDoc writes into the docstring.
  defCopying<CTileTensor>(c, "get_sub", "other", &CTileTensor::getSub,
                          ctDoc("sub", "CTile::sub", "Other CTileTensor to sub."));
  defCopying<CTileTensor>(
      c, "get_sub_raw", "other", &CTileTensor::getSubRaw,
      ctDoc("sub", "CTile::subRaw", "Other CTileTensor to sub."));
  defCopying<PTileTensor>(
      c, "get_add_plain", "plain", &CTileTensor::getAddPlain,
      ptDoc("add", "CTile::addPlain", "Other PTileTensor to add."));
  defCopying<PTileTensor>(
      c, "get_add_plain_raw", "plain", &CTileTensor::getAddPlainRaw,
      ptDoc("add", "CTile::addPlainRaw", "Other PTileTensor to add."));
  defCopying<PTileTensor>(
      c, "get_sub_plain", "plain", &CTileTensor::getSubPlain,
      ptDoc("sub", "CTile::subPlain", "Other PTileTensor to sub."));
  defCopying<PTileTensor>(
      c, "get_sub_plain_raw", "plain", &CTileTensor::getSubPlainRaw,
      ptDoc("sub", "CTile::subPlainRaw", "Other PTileTensor to sub."));
  // The first argument of ptDoc is wording for the sentence, hence "multiplication", while the
  // second names the tile method. They need not agree in form.
  defCopying<PTileTensor>(c, "get_multiply_plain", "plain",
                          &CTileTensor::getMultiplyPlain,
                          ptDoc("multiplication", "CTile::multiplyPlain",
                                "Other PTileTensor to multiply by."));
  defCopying<PTileTensor>(c, "get_multiply_plain_raw", "plain",
                          &CTileTensor::getMultiplyPlainRaw,
                          ptDoc("multiplication", "CTile::multiplyPlainRaw",
                                "Other PTileTensor to multiply by."));
  // Unlike add_scalar, this method has no keep_unknowns_clear option, so the unused slots of the
  // result become unknown. When they must be preserved, add_scalar with that flag is the one to
  // use.
  c.def(
       "get_add_scalar",
       [](const CTileTensor& self, const PlainReal<double>& val) {
         // The conversion uses the context of self and comes first, so a refused number raises
         // before a result tensor is computed.
         return self.getAddScalar(plainValue(self.getHeContext(), val, "CTileTensor.get_add_scalar", "constant"));
       },
       py::arg("val"),
        keep_context_alive<0>(),
        tileTensorMethodDoc(
            Lines{"Returns the result of adding the scalar to every "
                  "element; the unused slots",
                  "become unknown.", ""} +
            param("val", "Scalar to add.", "float") +
            Lines{":rtype: CTileTensor"})
            .c_str())
      .def(
          "get_multiply_scalar",
          [](const CTileTensor& self, const PlainReal<double>& val) {
            // Both 3 and 3.0 pass through the same conversion and reach the same C++ method,
            // whereas multiply_scalar separates integers from floats.
            return self.getMultiplyScalar(
                plainValue(self.getHeContext(), val, "CTileTensor.get_multiply_scalar", "factor"));
          },
          py::arg("val"), keep_context_alive<0>(),
           tileTensorMethodDoc(
               Lines{"Returns the result of multiplying every element by the "
                     "scalar.",
                     ""} +
               param("val", "Scalar to multiply by.", "float") +
               Lines{":rtype: CTileTensor"})
               .c_str());
  // With no operand, the call resolves to the non-template defCopying. Each comma in the braces
  // starts a new docstring line, while adjacent literals without a comma join into one, so this
  // text has two lines.
  defCopying(c, "get_square", &CTileTensor::getSquare,
             {"Returns the result of elementwise squaring of this "
              "CTileTensor.",
              "Relies on CTile::square."});
  defCopying(c, "get_square_raw", &CTileTensor::getSquareRaw,
             {"Returns the result of elementwise squaring of this "
              "CTileTensor.",
              "Relies on CTile::squareRaw."});
}

// relinearize and rescale get copying forms here, but relinearize_and_rescale has none. A caller
// wanting that on a copy can chain get_relinearize() and rescale().
void bindCTileTensorRescalingCopies(PyCTileTensorClass& c)
{
  // The text holds the description only; defCopying appends the empty line and the return type.
  defCopying(c, "get_relinearize", &CTileTensor::getRelinearize,
             {"Returns the result of calling relinearize on every CTile."});
  defCopying(c, "get_rescale", &CTileTensor::getRescale,
             {"Returns the result of calling rescale on every CTile."});
}

void bindCTileTensorClearUnknownsCopy(PyCTileTensorClass& c)
{
  // Leaves self with its unknown values and returns the cleared tensor, so code that goes on using
  // the original still sees them.
  defCopying(c, "get_clear_unknowns", &CTileTensor::getClearUnknowns,
             {"Returns the result of clearing all unknowns."});
}

} // namespace python
} // namespace kestrova
