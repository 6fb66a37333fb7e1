// Multi-party configuration of the module; the protocols and their messages
// are registered here once they are part of the library.

#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "hebase/MultiPartyConfig.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

void bindMultiPartyConfig(py::module_& m)
{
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
            const int32_t* data = ids.data();
            c.keyOwnersIds.assign(data, data + ids.size());
          },
          R"doc(Replaces the key-owner ids.

:param ids: The list of IDs of the key-owners (see MP_KEY_OWNER).
:type ids: numpy.ndarray[numpy.int32]
)doc")
      .def(
          "get_key_owners_ids",
          [](const MultiPartyConfig& c) {
            py::array_t<int32_t> res(
                static_cast<py::ssize_t>(c.keyOwnersIds.size()));
            int32_t* out = res.mutable_data();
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

void bindProtocol(py::module_&)
{
  // The protocol classes are registered here with the multi-party protocols.
}

void bindProtocolMessage(py::module_&)
{
  // The protocol-message classes are registered here with the multi-party
  // protocols.
}

} // namespace python
} // namespace kestrova
