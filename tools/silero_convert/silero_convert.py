#!/usr/bin/python3
"""Turns the 16 kHz branch of the published Silero v5 ONNX graph into the voice-activity file
whisper-compat reads (ggml-silero-v5.1.2.bin).

Written in Python on Debian's python3-onnx and python3-numpy: the ONNX library parses the
protobuf (nested branch graphs, raw and typed tensor data) with the format's own schema, and
numpy does the half-precision rounding, so the converter holds no hand-made protobuf reader.

Every tensor is taken by its ONNX name, and the operators around it are checked against what the
runtime computes (STFT basis convolution, encoder convolution strides and padding, recurrent gate
order, output layer). Anything else is refused with a message naming the reason.

Usage: silero_convert.py MODEL.onnx OUTPUT.bin
"""

import os
import struct
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000
MAGIC = 0x67676D6C
TYPE_STRING = b"silero-16k"
VERSION = (5, 1, 2)
WINDOW = 512
CONTEXT = 64
HIDDEN = 128
ENCODER = [(129, 128, 3, 1), (128, 64, 3, 2), (64, 64, 3, 2), (64, 128, 3, 1)]  # in, out, kernel, stride
GGML_F32 = 0
GGML_F16 = 1


class ConvertError(Exception):
    pass


def fail(why):
    raise ConvertError(why)


def load_model(path):
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        fail(f"cannot read the file: {error.strerror}")
    try:
        model = onnx.load_model_from_string(data)
    except Exception:  # the protobuf library raises its own decode errors
        fail("not an ONNX model")
    if len(model.graph.node) == 0:
        fail("not an ONNX model (no graph)")
    return model


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def constant_value(node):
    for a in node.attribute:
        if a.name == "value" and a.type == onnx.AttributeProto.TENSOR:
            return a.t
    return None


def sixteen_khz_branch(model):
    """The branch the graph takes when `sr` is 16000."""
    graph = model.graph
    constants = {}
    equal_of_sr = {}
    for node in graph.node:
        if node.op_type == "Constant" and constant_value(node) is not None:
            constants[node.output[0]] = numpy_helper.to_array(constant_value(node))
        elif node.op_type == "Equal" and "sr" in node.input:
            other = [name for name in node.input if name != "sr"]
            if len(other) == 1:
                equal_of_sr[node.output[0]] = other[0]
    for node in graph.node:
        if node.op_type != "If" or node.input[0] not in equal_of_sr:
            continue
        rate = constants.get(equal_of_sr[node.input[0]])
        if rate is None or rate.size != 1 or int(rate.reshape(-1)[0]) != SAMPLE_RATE:
            continue
        branches = attrs(node)
        if "then_branch" in branches:
            return branches["then_branch"]
    fail("no branch of the graph is taken for a 16 kHz sample rate (not a Silero v5 model)")


class Branch:
    """The branch's nodes with its constants by tensor name and by output name."""

    def __init__(self, graph):
        self.nodes = []
        self.weights = {}
        self.values = {}
        self.producer = {}
        self._walk(graph)

    def _walk(self, graph):
        for node in graph.node:
            self.nodes.append(node)
            for out in node.output:
                self.producer[out] = node
            if node.op_type == "Constant":
                tensor = constant_value(node)
                if tensor is not None:
                    array = numpy_helper.to_array(tensor)
                    self.values[node.output[0]] = array
                    if tensor.name:
                        self.weights[tensor.name] = (node.output[0], array)
            for a in node.attribute:
                if a.type == onnx.AttributeProto.GRAPH:
                    self._walk(a.g)

    def weight(self, name, shape):
        if name not in self.weights:
            fail(f"tensor {name} is missing")
        output, array = self.weights[name]
        if array.dtype != np.float32:
            fail(f"tensor {name} is {array.dtype}, not float32")
        if tuple(array.shape) != tuple(shape):
            fail(f"tensor {name} has shape {list(array.shape)}, expected {list(shape)}")
        if not np.all(np.isfinite(array)):
            fail(f"tensor {name} holds a value that is not finite")
        return output, array

    def consumers(self, output):
        return [node for node in self.nodes if output in node.input]

    def only_consumer(self, output, op_type, what):
        users = [node for node in self.consumers(output) if node.op_type == op_type]
        if len(users) != 1:
            fail(f"{what}: expected one {op_type} reading it, found {len(users)}")
        return users[0]

    def ints(self, name):
        if name not in self.values:
            fail(f"operand {name} is not a constant")
        return [int(v) for v in self.values[name].reshape(-1)]


def check_stft(branch, basis_out):
    conv = branch.only_consumer(basis_out, "Conv", "STFT basis")
    a = attrs(conv)
    if (
        conv.input[1] != basis_out
        or list(a.get("kernel_shape", [])) != [256]
        or list(a.get("strides", [1])) != [WINDOW // 4]
        or list(a.get("pads", [0, 0])) != [0, 0]
        or a.get("group", 1) != 1
        or list(a.get("dilations", [1])) != [1]
    ):
        fail("the STFT is not a 256-sample convolution with stride 128 and no padding")
    pad = branch.producer.get(branch.producer[conv.input[0]].input[0]) if conv.input[0] in branch.producer else None
    if pad is None or pad.op_type != "Pad" or attrs(pad).get("mode") != b"reflect":
        fail("the STFT input is not reflection-padded")
    # The padding amounts are built as a (before, after) pair of the time axis, then reshaped into
    # the operator's layout. The graph pads 64 samples on the right only: the 64 on the left are
    # the previous chunk's context, which the caller puts in front of the 512 new samples.
    node = branch.producer.get(pad.input[1])
    while node is not None and node.op_type != "Concat":
        node = branch.producer.get(node.input[0]) if node.input else None
    if node is None or node.input[0] not in branch.values or branch.ints(node.input[0]) != [0, CONTEXT]:
        fail("the STFT input is not padded by 64 samples after the chunk")
    # The magnitude: the real half (channels 0..128) and the imaginary half (129..257) squared,
    # added, square-rooted, then fed to the first encoder convolution.
    halves = []
    for outer in branch.consumers(conv.output[0]):
        if outer.op_type != "Slice":
            continue
        for inner in branch.consumers(outer.output[0]):
            if inner.op_type == "Slice" and branch.ints(inner.input[3]) == [1]:
                halves.append((branch.ints(inner.input[1]), branch.ints(inner.input[2])))
    if sorted(halves) != [([0], [129]), ([129], [2**63 - 1])]:
        fail("the STFT output is not split into 129 real and 129 imaginary channels")
    if not any(node.op_type == "Sqrt" for node in branch.nodes):
        fail("the STFT magnitude is missing")


def check_encoder(branch, index, weight_out, bias_out, stride):
    conv = branch.only_consumer(weight_out, "Conv", f"encoder layer {index}")
    a = attrs(conv)
    if (
        len(conv.input) < 3
        or conv.input[2] != bias_out
        or list(a.get("kernel_shape", [])) != [3]
        or list(a.get("strides", [1])) != [stride]
        or list(a.get("pads", [0, 0])) != [1, 1]
        or a.get("group", 1) != 1
        or list(a.get("dilations", [1])) != [1]
    ):
        fail(f"encoder layer {index} is not a 3-wide convolution with stride {stride} and padding 1")
    if not any(node.op_type == "Relu" for node in branch.consumers(conv.output[0])):
        fail(f"encoder layer {index} is not followed by a ReLU")


def gate_rows(branch, source_out, what):
    """The row ranges, in order, that the graph concatenates from `source_out` into an ONNX LSTM
    input. The ONNX operator wants its gates as input, output, forget, cell; when the graph cuts
    them out of the stored tensor as rows 0, 384, 128 (each 128 rows, the cell gate 256 with
    the forget gate), the stored tensor is in input, forget, cell, output order."""
    slices = [node for node in branch.consumers(source_out) if node.op_type == "Slice"]
    if not slices:
        fail(f"{what} is not cut into gates")
    concat_users = {}
    for node in slices:
        if len(node.input) > 3 and node.input[3] and branch.ints(node.input[3]) != [0]:
            fail(f"{what} is cut along the wrong axis")
        start, end = branch.ints(node.input[1])[0], branch.ints(node.input[2])[0]
        for user in branch.consumers(node.output[0]):
            if user.op_type == "Concat":
                concat_users.setdefault(user.output[0], (user, {}))[1][node.output[0]] = (start, end)
    orders = []
    for user, ranges in concat_users.values():
        orders.append([ranges[name] for name in user.input if name in ranges])
    return orders


def check_recurrent(branch, names):
    lstms = [node for node in branch.nodes if node.op_type == "LSTM"]
    if not lstms:
        fail("the recurrent layer is not an LSTM")
    for lstm in lstms:
        a = attrs(lstm)
        if (
            a.get("hidden_size") != HIDDEN
            or a.get("direction", b"forward") != b"forward"
            or "clip" in a
            or a.get("input_forget", 0) != 0
            or "activations" in a
        ):
            fail("the LSTM is not a plain forward cell of 128 with the standard activations")
    expected = [(0, 128), (384, 512), (128, 384)]
    for name, out in names.items():
        orders = gate_rows(branch, out, name)
        if not orders or any(order != expected for order in orders):
            fail(f"{name} is not stored in input, forget, cell, output gate order")


def check_output(branch, weight_out, bias_out):
    conv = branch.only_consumer(weight_out, "Conv", "output layer")
    a = attrs(conv)
    if len(conv.input) < 3 or conv.input[2] != bias_out or list(a.get("kernel_shape", [])) != [1]:
        fail("the output layer is not a 1-wide convolution with its bias")
    before = branch.producer.get(conv.input[0])
    if before is None or before.op_type != "Relu":
        fail("the output layer does not read the ReLU of the hidden state")
    if not any(node.op_type == "Sigmoid" for node in branch.consumers(conv.output[0])):
        fail("the output layer is not followed by a sigmoid")


def collect(model):
    branch = Branch(sixteen_khz_branch(model))
    tensors = []  # (file name, ggml type, values)

    basis_out, basis = branch.weight("stft.forward_basis_buffer", (258, 1, 256))
    check_stft(branch, basis_out)
    tensors.append(("stft.forward_basis_buffer", GGML_F16, basis))

    for i, (cin, cout, kernel, stride) in enumerate(ENCODER):
        prefix = f"encoder.{i}.reparam_conv."
        w_out, w = branch.weight(prefix + "weight", (cout, cin, kernel))
        b_out, b = branch.weight(prefix + "bias", (cout,))
        check_encoder(branch, i, w_out, b_out, stride)
        tensors.append((prefix + "weight", GGML_F16, w))
        tensors.append((prefix + "bias", GGML_F32, b))

    recurrent = {}
    for name, shape in [
        ("decoder.rnn.weight_ih", (4 * HIDDEN, HIDDEN)),
        ("decoder.rnn.weight_hh", (4 * HIDDEN, HIDDEN)),
        ("decoder.rnn.bias_ih", (4 * HIDDEN,)),
        ("decoder.rnn.bias_hh", (4 * HIDDEN,)),
    ]:
        out, values = branch.weight(name, shape)
        recurrent[name] = out
        tensors.append((name, GGML_F32, values))
    check_recurrent(branch, recurrent)

    w_out, w = branch.weight("decoder.decoder.2.weight", (1, HIDDEN, 1))
    b_out, b = branch.weight("decoder.decoder.2.bias", (1,))
    check_output(branch, w_out, b_out)
    # A 1×1 convolution to one channel is a dot product: the runtime reads it as 128 weights.
    tensors.append(("decoder.decoder.2.weight", GGML_F16, w.reshape(HIDDEN)))
    tensors.append(("decoder.decoder.2.bias", GGML_F32, b))
    return tensors


def i32(value):
    return struct.pack("<i", value)


def file_bytes(tensors):
    out = bytearray()
    out += struct.pack("<I", MAGIC)
    out += i32(len(TYPE_STRING)) + TYPE_STRING
    for v in VERSION:
        out += i32(v)
    out += i32(WINDOW) + i32(CONTEXT) + i32(len(ENCODER))
    for cin, cout, kernel, _ in ENCODER:
        out += i32(cin) + i32(cout) + i32(kernel)
    out += i32(HIDDEN) + i32(HIDDEN) + i32(HIDDEN) + i32(1)
    for name, ggml_type, values in tensors:
        stored = "_model." + name
        dims = list(reversed(values.shape))  # the file lists the innermost dimension first
        out += i32(len(dims)) + i32(len(stored)) + i32(ggml_type)
        for d in dims:
            out += i32(d)
        out += stored.encode("ascii")
        dtype = "<f2" if ggml_type == GGML_F16 else "<f4"
        half = values.astype(dtype)
        if not np.all(np.isfinite(half)):
            fail(f"tensor {name} does not fit half precision")
        out += np.ascontiguousarray(half).tobytes()
    return bytes(out)


def write_atomically(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    handle, temp = tempfile.mkstemp(prefix=".silero-", dir=folder)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temp, 0o644 & ~umask)  # an ordinary readable file, as the install ships it
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def main(argv):
    if len(argv) != 3:
        print("usage: silero_convert.py MODEL.onnx OUTPUT.bin", file=sys.stderr)
        return 2
    source, target = argv[1], argv[2]
    try:
        model = load_model(source)
        try:
            tensors = collect(model)
        except (KeyError, IndexError, ValueError, TypeError) as error:
            # An operand missing where the Silero graph has one: some other network.
            fail(f"the graph is not laid out as the Silero v5 network ({type(error).__name__}: {error})")
        write_atomically(target, file_bytes(tensors))
    except ConvertError as error:
        print(f"silero_convert: {source}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"silero_convert: cannot write {target}: {error.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
