#!/usr/bin/python3
"""Writes small_enc.onnx: an encoder with the built-in encoder's interface and
a few kilobytes of weights, so that the configuration fuzzer can build the
three networks for every input in milliseconds instead of a second.

Inputs feat_erb [1,1,S,32] and feat_spec [1,2,S,96]; outputs e0 [1,64,S,32],
e1 [1,64,S,16], e2 and e3 [1,64,S,8], emb [1,S,512], c0 [1,64,S,96] and
lsnr [1,S,1] (a sigmoid scaled to [-15, 35]), made of pointwise and strided
depthwise convolutions, a transpose and reshape, a matrix product and the
affine map of the local SNR. Seeded: a rerun writes the same bytes.

    /usr/bin/python3 denoiser/fuzz/make_small_encoder.py   (needs python3-onnx, python3-numpy)
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(7)


def weight(name, shape, scale=0.5):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def conv(name, x, w, y, group=1, strides=(1, 1)):
    return helper.make_node("Conv", [x, w], [y], name=name, kernel_shape=[1, 1], group=group,
                            strides=list(strides), pads=[0, 0, 0, 0])


inits = [
    weight("w_e0", [64, 1, 1, 1]),
    weight("w_e1", [64, 1, 1, 1]),
    weight("w_e2", [64, 1, 1, 1]),
    weight("w_e3", [64, 1, 1, 1]),
    weight("w_c0", [64, 2, 1, 1]),
    weight("w_lsnr", [512, 1], 0.05),
    numpy_helper.from_array(np.array([0, 0, 512], np.int64), "emb_shape"),
    numpy_helper.from_array(np.array([50.0], np.float32), "lsnr_scale"),
    numpy_helper.from_array(np.array([-15.0], np.float32), "lsnr_offset"),
]
nodes = [
    conv("e0", "feat_erb", "w_e0", "e0"),
    conv("e1", "e0", "w_e1", "e1", group=64, strides=(1, 2)),
    conv("e2", "e1", "w_e2", "e2", group=64, strides=(1, 2)),
    conv("e3", "e2", "w_e3", "e3", group=64),
    helper.make_node("Transpose", ["e3"], ["e3_t"], name="emb_t", perm=[0, 2, 1, 3]),
    helper.make_node("Reshape", ["e3_t", "emb_shape"], ["emb"], name="emb"),
    conv("c0", "feat_spec", "w_c0", "c0"),
    helper.make_node("MatMul", ["emb", "w_lsnr"], ["lsnr_lin"], name="lsnr_fc"),
    helper.make_node("Sigmoid", ["lsnr_lin"], ["lsnr_sig"], name="lsnr_sigmoid"),
    helper.make_node("Mul", ["lsnr_sig", "lsnr_scale"], ["lsnr_scaled"], name="lsnr_mul"),
    helper.make_node("Add", ["lsnr_scaled", "lsnr_offset"], ["lsnr"], name="lsnr"),
]


def value(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


graph = helper.make_graph(
    nodes, "small_encoder",
    [value("feat_erb", [1, 1, "S", 32]), value("feat_spec", [1, 2, "S", 96])],
    [value("e0", [1, 64, "S", 32]), value("e1", [1, 64, "S", 16]), value("e2", [1, 64, "S", 8]),
     value("e3", [1, 64, "S", 8]), value("emb", [1, "S", 512]), value("c0", [1, 64, "S", 96]),
     value("lsnr", [1, "S", 1])],
    inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)], producer_name="quenda")
model.ir_version = 7
onnx.checker.check_model(model)
onnx.save(model, os.path.join(HERE, "small_enc.onnx"))
