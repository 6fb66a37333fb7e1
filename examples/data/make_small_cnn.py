"""Writes small_cnn.onnx beside this script: the small convolutional network of the encrypted-CNN examples.

    input x [N, 1, 8, 8] (channels first)
    -> Conv 3 x 3, 2 filters, stride 1, no padding, with bias   [N, 2, 6, 6]
    -> square (Mul x x)
    -> Flatten                                                   [N, 72]
    -> Gemm 4 (transB 1), with bias                              [N, 4]

Weights are float32, drawn uniformly from [-0.5, 0.5] with the fixed seed 2024, so the file is the same on
every run (IR 7, opset 13). Needs the onnx package (scripts/setup.sh installs it into .venv):

    .venv/bin/python examples/data/make_small_cnn.py [output.onnx]
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SEED = 2024


def sequential_onnx(input_shape, layers, rng, low=-0.5, high=0.5):
    """An ONNX model of a chain of layers on the input "x" of input_shape (channels first; the first dim, the
    batch, given as "N"). Each layer is ("conv", filters, rows, cols), ("square",), ("flatten",) or
    ("dense", units); the weights are float32, uniform in [low, high), drawn from rng in layer order."""
    nodes, weights = [], []
    shape = list(input_shape)
    prev = "x"

    def weight(name, dims):
        weights.append(numpy_helper.from_array(rng.uniform(low, high, dims).astype(np.float32), name))
        return name

    for i, layer in enumerate(layers):
        out = "y" if i == len(layers) - 1 else "h%d" % i
        kind = layer[0]
        if kind == "conv":
            filters, rows, cols = layer[1:]
            w = weight("conv%d_w" % i, [filters, shape[1], rows, cols])
            b = weight("conv%d_b" % i, [filters])
            nodes.append(helper.make_node("Conv", [prev, w, b], [out], name="conv%d" % i, kernel_shape=[rows, cols]))
            shape = [shape[0], filters, shape[2] - rows + 1, shape[3] - cols + 1]
        elif kind == "square":
            nodes.append(helper.make_node("Mul", [prev, prev], [out], name="square%d" % i))
        elif kind == "flatten":
            nodes.append(helper.make_node("Flatten", [prev], [out], name="flatten%d" % i, axis=1))
            shape = [shape[0], int(np.prod(shape[1:]))]
        elif kind == "dense":
            units = layer[1]
            w = weight("dense%d_w" % i, [units, shape[1]])
            b = weight("dense%d_b" % i, [units])
            nodes.append(helper.make_node("Gemm", [prev, w, b], [out], name="dense%d" % i, transB=1))
            shape = [shape[0], units]
        else:
            raise ValueError("unknown layer " + repr(layer))
        prev = out
    graph = helper.make_graph(nodes, "sequential",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N"] + list(input_shape[1:]))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N"] + shape[1:])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="kestrova")
    model.ir_version = 7
    onnx.checker.check_model(model, full_check=True)
    return model


SMALL_CNN = [("conv", 2, 3, 3), ("square",), ("flatten",), ("dense", 4)]


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "small_cnn.onnx")
    model = sequential_onnx([None, 1, 8, 8], SMALL_CNN, np.random.default_rng(SEED))
    with open(path, "wb") as f:
        f.write(model.SerializeToString(deterministic=True))
    print("wrote", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
