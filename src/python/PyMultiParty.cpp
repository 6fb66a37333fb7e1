// Multi-party configuration, protocols and protocol messages of the module.

#include "python/PyOpaqueVectors.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>

#include "ai/EncryptedData.h"
#include "hebase/CTile.h"
#include "hebase/DecryptProtocol.h"
#include "hebase/HeContext.h"
#include "hebase/InitProtocol.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/Protocol.h"
#include "hebase/ProtocolMessage.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

// Registers the role enum and the configuration class on the module. The ids are plain integers
// that Python writes straight into the C++ object through def_readwrite, while the key-owner list
// crosses as an int32 array through a setter and a getter that both copy. Nothing here validates
// an id or a list, so a configuration can be filled in any order, and it may be inconsistent until
// the last field is set.
void bindMultiPartyConfig(py::module_& m)
{
  // export_values also puts each value on the module itself, so MP_INITIATOR and
  // MultiPartyRole.MP_INITIATOR name the same role. Casting a role to Python, as get_roles does,
  // looks this registration up at call time and fails if the enum has not been bound by then.
  py::enum_<MultiPartyRole>(m, "MultiPartyRole",
                            "Roles of participants in multi-party protocols.")
      .value("MP_KEY_OWNER", MP_KEY_OWNER)
      .value("MP_INITIATOR", MP_INITIATOR)
      .value("MP_AGGREGATOR", MP_AGGREGATOR)
      .value("MP_CIPHERTEXT_HOLDER", MP_CIPHERTEXT_HOLDER)
      .value("MP_PLAINTEXT_AGGREGATOR", MP_PLAINTEXT_AGGREGATOR)
      .export_values();

  using Int32Array =
      py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

  // With no holder named, pybind11 owns each instance through its default std::unique_ptr. The
  // key-owner ids are deliberately not a def_readwrite member like the other ids: they are exposed
  // as a method pair, so editing the array that the getter returns changes nothing until it is
  // passed back to set_key_owners_ids.
  py::class_<MultiPartyConfig>(
      m, "MultiPartyConfig",
      "A configuration of the Multi-Party setup via various parameters.")
      .def(py::init<>(),
           "Creates a configuration with participant id -1, no key-owners, "
           "initiator id 0 and aggregator id 0.")
      .def_readwrite("participant_id", &MultiPartyConfig::participantId,
                     "Id of this participant.")
      .def(
          "set_key_owners_ids",
          [](MultiPartyConfig& c, const Int32Array& ids) {
            // The c_style flag guarantees one contiguous row-major block, which is what makes the
            // pointer range below valid: a strided slice such as a[::2] arrives as a compacted
            // copy. The forcecast flag lets other element types in, so 1.7 is stored as 1. A
            // two-dimensional input is flattened, [[0, 1], [2, 3]] giving 0, 1, 2, 3.
            const int32_t* data = ids.data();
            // assign replaces the whole list and copies the values, so the numpy array may be
            // changed or freed afterwards. An empty array makes an empty range and clears the
            // key-owners; duplicates and order are kept as given.
            c.keyOwnersIds.assign(data, data + ids.size());
          },
          R"doc(Replaces the key-owner ids.

:param ids: The list of IDs of the key-owners (see MP_KEY_OWNER).
:type ids: numpy.ndarray[numpy.int32]
)doc")
      .def(
          "get_key_owners_ids",
          [](const MultiPartyConfig& c) {
            // One-dimensional and sized up front, since a numpy array cannot grow in place; an
            // empty list gives an array of length 0, not None.
            py::array_t<int32_t> res(
                static_cast<py::ssize_t>(c.keyOwnersIds.size()));
            int32_t* out = res.mutable_data();
            // The bound is the same size the array was allocated with, so each slot of the
            // uninitialised buffer is written exactly once.
            for (size_t i = 0; i < c.keyOwnersIds.size(); ++i)
              out[i] = c.keyOwnersIds[i];
            return res;
          },
          R"doc(Returns a copy of the key-owner ids, in stored order.

:rtype: numpy.ndarray[numpy.int32]
)doc")
      .def_readwrite("initiator_id", &MultiPartyConfig::initiatorId,
                     "The ID of the initiator (see "
                     "MultiPartyRole::MP_INITIATOR).")
      .def_readwrite("aggregator_id", &MultiPartyConfig::aggregatorId,
                     "The ID of the aggregator (see "
                     "MultiPartyRole::MP_AGGREGATOR).")
      .def("num_key_owners", &MultiPartyConfig::numKeyOwners,
           R"doc(Returns the number of key-owners; duplicates are counted.

:rtype: int
)doc")
      .def("is_key_owner", &MultiPartyConfig::isKeyOwner,
           R"doc(Returns whether this participant is a key-owner.

:rtype: bool
)doc")
      .def("is_initiator", &MultiPartyConfig::isInitiator,
           R"doc(Returns whether this participant is the initiator.

:rtype: bool
)doc")
      .def("is_aggregator", &MultiPartyConfig::isAggregator,
           R"doc(Returns whether this participant is the aggregator.

:rtype: bool
)doc")
      .def("is_id_key_owner", &MultiPartyConfig::isIdKeyOwner, py::arg("id"),
           R"doc(Returns whether the given id is a key-owner.

:param id: The participant id.
:type id: int
:rtype: bool
)doc");
}

namespace {

// A new float64 array of the tensor's shape holding its elements in
// row-major order.
py::array_t<double> protocolTensorToNumpy(const DoubleTensor& t)
{
  // numpy wants its dimensions as ssize_t while the tensor reports int, so they are widened one by
  // one. The order of the dimensions is kept.
  std::vector<py::ssize_t> shape;
  for (int d : t.getShape())
    shape.push_back(d);
  // A shape without strides makes pybind11 lay the array out in C order, the same order as the
  // flattened values copied below. With any other layout the copy would put elements at the wrong
  // indices.
  py::array_t<double> res(shape);
  // For shape [2, 3] the element at [1][0] sits at position 1 * 3 + 0 = 3, both in this vector and
  // in the array's buffer. The copy relies on the vector's length being the product of the shape,
  // because it does not check the room in the destination.
  const std::vector<double> flat = t.getFlattened(false);
  std::copy(flat.begin(), flat.end(), res.mutable_data());
  return res;
}

} // namespace

// Registers the abstract round-by-round interface first and the two concrete protocols after it.
// pybind11 refuses a class whose base is not registered yet, so Protocol must stay ahead of
// InitProtocol and DecryptProtocol, and Printable must be bound before this function runs.
// ProtocolMessage appears only in method signatures, which are resolved when a call is made, so it
// may be bound later, as long as that happens before a round is executed.
void bindProtocol(py::module_& m)
{
  py::enum_<ProtocolType>(m, "ProtocolType", "An enum specifying the protocol type.")
      .value("PROTOCOL_INIT", PROTOCOL_INIT)
      .value("PROTOCOL_DECRYPT", PROTOCOL_DECRYPT)
      .export_values();

  // There is no constructor here, so Python obtains a Protocol only through a derived class. The
  // std::shared_ptr holder has to be repeated on the derived classes, since pybind11 rejects a mix
  // of default and custom holders within one hierarchy. The docstrings are temporaries that end
  // with this statement; that works because pybind11 copies each text while registering the
  // method. No binding catches exceptions: pybind11 itself turns std::invalid_argument into
  // ValueError and std::runtime_error into RuntimeError.
  py::class_<Protocol, Printable, std::shared_ptr<Protocol>>(
      m, "Protocol",
      "A Protocol for Multi-Party operations between multiple parties.")
      .def("execute_next_round", &Protocol::executeNextRound,
           py::arg("output_messages"), py::arg("input_messages"),
           methodDocstring(R"doc(Executes the next round of the protocol and generates the output messages of the round for all parties.

The output list is emptied first and then filled with the messages this
round sends. Invalid input messages raise an error.

:param output_messages: Receives the messages this round sends.
:type output_messages: ProtocolMessageVector
:param input_messages: The messages received for this round.
:type input_messages: ProtocolMessageVector
:return: True: the round has run.
:rtype: bool
:raises ValueError: If an input message is invalid or there are too many, or
    if a message the round needs is missing (the error names the round and the
    sender); the round then stays, to run again with the missing message.
:raises RuntimeError: If the protocol has already finished.
)doc").c_str())
      .def("needs_another_round", &Protocol::needsAnotherRound,
           methodDocstring(R"doc(Returns whether the protocol needs another round: true until every round has run with every message it needs.

:rtype: bool
)doc").c_str())
      .def("get_current_round", &Protocol::getCurrentRound,
           methodDocstring(R"doc(Returns the number of the round that the next execute_next_round runs, from 1.

:rtype: int
)doc").c_str())
      .def("get_total_number_of_rounds", &Protocol::getTotalNumberOfRounds,
           methodDocstring(R"doc(Returns the total number of rounds of the protocol.

:rtype: int
)doc").c_str())
      .def(
          "get_roles",
          [](const Protocol& p) {
            // Each role is cast to its bound enum object, which is hashable, so Python can test
            // membership with MP_INITIATOR in p.get_roles(). The set is new on each call, and
            // changing it does not affect the protocol.
            py::set res;
            for (MultiPartyRole r : p.getRoles())
              res.add(py::cast(r));
            return res;
          },
          methodDocstring(R"doc(Returns the roles of this participant.

:rtype: set[MultiPartyRole]
)doc").c_str())
      .def("is_role", &Protocol::isRole, py::arg("role"),
           methodDocstring(R"doc(Returns whether this participant has the given role.

:param role: The role.
:type role: MultiPartyRole
:rtype: bool
)doc").c_str())
      .def("is_input_message_valid_for_current_round",
           &Protocol::isInputMessageValidForCurrentRound, py::arg("input_message"),
           methodDocstring(R"doc(Returns whether the message is a valid input of the current round, for example whether its destination role matches a role of this participant.

:param input_message: The message.
:type input_message: ProtocolMessage
:rtype: bool
)doc").c_str())
      .def("get_protocol_type", &Protocol::getProtocolType,
           methodDocstring(R"doc(Returns the protocol type.

:rtype: ProtocolType
)doc").c_str())
      .def("reset_protocol", &Protocol::resetProtocol,
           "Reset the protocol prior to another use.")
      .def("set_verbosity", &Protocol::setVerbosity, py::arg("verbosity"),
           methodDocstring(R"doc(Sets the level at which every later round prints the protocol's state to standard output before it runs.

:param verbosity: The verbosity.
:type verbosity: Verbosity
)doc").c_str());

  // The constructor takes the context by non-const reference because the protocol works on the
  // caller's own HeContext and not on a copy. In the call policy, index 1 is the new protocol and
  // index 2 is the he argument, following pybind11's numbering. Everything else Python can call on
  // this class is inherited from the Protocol binding above.
  py::class_<InitProtocol, Protocol, std::shared_ptr<InitProtocol>>(
      m, "InitProtocol", "Protocol for initialization of multi-party setting.")
      .def(py::init<HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Creates the joint-initialization protocol of the context's backend. The protocol changes the context.

:param he: The multi-party context of this participant.
:type he: HeContext
:raises RuntimeError: If the context cannot run multi-party protocols.
:raises ValueError: If the configured initiator is not a key-owner.
)doc").c_str());

  // Adds the input and output side of decryption to the inherited rounds. The three set_input
  // overloads share one Python name, and pybind11 tries them in the order registered until the
  // argument's type fits. The kind chosen there decides which getter applies later: EncryptedData
  // goes with get_output_vector_double_tensor, CTileTensor with get_output_double_tensor and CTile
  // with get_output_vector_double. The context is taken by const reference here, unlike in
  // InitProtocol, since decrypting does not need to modify it through this constructor.
  py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>(
      m, "DecryptProtocol", "Protocol for multi-party decryption.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           methodDocstring(R"doc(Creates the joint-decryption protocol of the context's backend.

:param he: The multi-party context of this participant.
:type he: HeContext
:raises RuntimeError: If the context cannot run multi-party protocols.
)doc").c_str())
      .def("set_plaintext_aggregator_id", &DecryptProtocol::setPlaintextAggregatorId,
           py::arg("id"),
           methodDocstring(R"doc(Sets the id of the plaintext-aggregator for the next run.

:param id: The id of a key-owner.
:type id: int
)doc").c_str())
      .def("get_plaintext_aggregator_id", &DecryptProtocol::getPlaintextAggregatorId,
           methodDocstring(R"doc(Returns the id of the plaintext-aggregator; -1 until one is set.

:rtype: int
)doc").c_str())
      .def("set_input",
           py::overload_cast<const EncryptedData&>(&DecryptProtocol::setInput),
           py::arg("input"),
           methodDocstring(R"doc(Sets the encrypted input; this participant becomes the ciphertext holder.

:param input: The encrypted data.
:type input: EncryptedData
)doc").c_str())
      .def("set_input",
           py::overload_cast<const CTileTensor&>(&DecryptProtocol::setInput),
           py::arg("input"),
           methodDocstring(R"doc(Sets the encrypted input; this participant becomes the ciphertext holder.

:param input: The encrypted tile tensor.
:type input: CTileTensor
)doc").c_str())
      .def("set_input", py::overload_cast<const CTile&>(&DecryptProtocol::setInput),
           py::arg("input"),
           methodDocstring(R"doc(Sets the encrypted input; this participant becomes the ciphertext holder.

:param input: The ciphertext.
:type input: CTile
)doc").c_str())
      .def(
          "get_output_vector_double_tensor",
          [](const DecryptProtocol& p) {
            // Each tensor behind the returned pointers is copied into an array of its own, in the
            // same order. The list therefore shares no storage with the protocol and stays usable
            // after reset_protocol or after the protocol is gone.
            py::list res;
            for (const auto& t : p.getOutputVectorDoubleTensorCPtr())
              res.append(protocolTensorToNumpy(*t));
            return res;
          },
          methodDocstring(R"doc(Returns the decrypted tensors. Use only when the input was given as EncryptedData.

:rtype: list[numpy.ndarray[numpy.float64]]
:raises RuntimeError: If the input was of another kind, or if there is no output here: this
    participant is not the plaintext aggregator, or the protocol has not finished.
)doc").c_str())
      .def(
          "get_output_double_tensor",
          [](const DecryptProtocol& p) {
            // The conversion finishes within this call, so no reference to the protocol's tensor
            // reaches Python.
            return protocolTensorToNumpy(p.getOutputDoubleTensor());
          },
          methodDocstring(R"doc(Returns the decrypted tensor. Use only when the input was given as CTileTensor.

:rtype: numpy.ndarray[numpy.float64]
:raises RuntimeError: If the input was of another kind, or if there is no output here: this
    participant is not the plaintext aggregator, or the protocol has not finished.
)doc").c_str())
      .def(
          "get_output_vector_double",
          [](const DecryptProtocol& p) {
            // Kept in a local so that the size and the copy below refer to the same vector;
            // calling the getter once for each could pair iterators of different objects.
            const std::vector<double> v = p.getOutputVectorDouble();
            // CTile output has no tensor shape to restore, so it becomes a flat array: 4 values
            // give shape (4,).
            py::array_t<double> res(static_cast<py::ssize_t>(v.size()));
            std::copy(v.begin(), v.end(), res.mutable_data());
            return res;
          },
          methodDocstring(R"doc(Returns the decrypted values. Use only when the input was given as CTile.

:rtype: numpy.ndarray[numpy.float64]
:raises RuntimeError: If the input was of another kind, or if there is no output here: this
    participant is not the plaintext aggregator, or the protocol has not finished.
)doc").c_str());
}

// Registers the messages that parties exchange and the list type that carries them through
// execute_next_round. On the Python side a message offers its metadata for routing:
// get_destination_role says which participants should get it, and get_to_be_received_on_round says
// with which round they pass it in.
void bindProtocolMessage(py::module_& m)
{
  // The vector is a Python class of its own because execute_next_round reports its results by
  // filling the caller's object. A plain Python list converted by value would be filled as a
  // temporary copy, and the caller would never see the messages.
  bindOpaqueVector<ProtocolMessage>(
      m, "ProtocolMessageVector", "A vector (list) of ProtocolMessage objects.");

  // Saveable must already be registered when this runs, being the base class. The metadata is
  // readable but has no setters here, so from Python a message's sender, role and round come from
  // whatever produced or loaded it.
  py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>(
      m, "ProtocolMessage", "A message in a multi-party protocol.")
      .def(py::init<const HeContext&>(), py::arg("he"), keep_alive_after_call<1, 2>(),
           "Construct an empty ProtocolMessage.")
      .def("get_protocol_type", &ProtocolMessage::getProtocolType,
           methodDocstring(R"doc(Returns the type of the protocol the message belongs to.

:rtype: ProtocolType
)doc").c_str())
      .def("get_source_participant_id", &ProtocolMessage::getSourceParticipantId,
           methodDocstring(R"doc(Returns the participant id of the sender.

:rtype: int
)doc").c_str())
      .def("get_destination_role", &ProtocolMessage::getDestinationRole,
           methodDocstring(R"doc(Returns the role that the receivers of the message hold.

:rtype: MultiPartyRole
)doc").c_str())
      .def("get_to_be_received_on_round", &ProtocolMessage::getToBeReceivedOnRound,
           methodDocstring(R"doc(Returns the round in which the receivers take the message as input.

:rtype: int
)doc").c_str())
      .def("get_metadata_as_string", &ProtocolMessage::getMetadataAsString,
           py::arg("single_line"),
           methodDocstring(R"doc(Returns the metadata of the message: the source id, the destination role, the protocol type and the round.

:param single_line: True for one line joined by underscores, False for one line per item.
:type single_line: bool
:rtype: str
)doc").c_str());
}

} // namespace python
} // namespace kestrova
