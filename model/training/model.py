"""The denoising network: encoder, ERB-gain decoder and deep-filter decoder.

Interfaces (fixed by the runtime; S is the number of frames):
  encoder:  feat_erb [B,1,S,32], feat_spec [B,2,S,96]
            -> e0 [B,64,S,32], e1 [B,64,S,16], e2 [B,64,S,8], e3 [B,64,S,8],
               emb [B,S,512], c0 [B,64,S,96], lsnr [B,S,1]
  erb_dec:  emb, e3, e2, e1, e0 -> m [B,1,S,32] (band gains in [0, 1])
  df_dec:   emb, c0 -> coefs [B,S,96,10] (5 complex taps per low bin, tap-major,
            real part first), "235" [B,S,1] (the per-frame gate of the
            coefficients when df_gate is set; unused at run time)

Everything is causal in time: convolutions along time are padded at the start
only and the recurrent layers run forwards, so output frame t depends on
input frames <= t and the runtime can run each network one frame at a time.
The runtime applies the gains and filter of frame t to the spectrum of frame
t - 2, so the first convolutions see the target frame and two frames after it.

The graphs use only MatMul/Add for linear layers (inputs are 3-D), Conv,
ConvTranspose, Pad, GRU, Relu, Sigmoid, Tanh, Mul, Transpose and Reshape with
constant shapes, so that the export stays within the runtime's operator set.
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as Fn

NB_ERB = 32
NB_DF = 96
CONV_CH = 64
EMB = NB_ERB * CONV_CH // 4  # 512
DF_ORDER = 5

# df_gate: the deep-filter coefficients are scaled by the decoder's sigmoid
# output ("235"), one gate per frame, which lets the low band fall silent in
# pauses (the tanh coefficients would otherwise have to meet zero exactly).
# Checkpoints from before the gate have no df_gate in their configuration.
DEFAULTS = dict(hidden=256, conv_kernel_t=3, df_hidden=256, erb_hidden=256, c1_ch=16, df_gate=False)


def _batch(x):
    # The exported graphs have batch 1; a constant keeps every Reshape's
    # target shape constant (only the time axis is left to -1).
    return 1 if torch.onnx.is_in_onnx_export() else x.shape[0]


class CausalConv(nn.Module):
    """Conv over [B, C, T, F]: time kernel kt padded at the start only, frequency kernel kf centred."""

    def __init__(self, cin, cout, kt, kf, stride_f=1, act=True):
        super().__init__()
        self.kt = kt
        self.act = act
        self.conv = nn.Conv2d(cin, cout, (kt, kf), stride=(1, stride_f), padding=(0, kf // 2))

    def forward(self, x):
        if self.kt > 1:
            x = Fn.pad(x, (0, 0, self.kt - 1, 0))
        x = self.conv(x)
        return torch.relu(x) if self.act else x


class Encoder(nn.Module):
    def __init__(self, hidden=256, conv_kernel_t=3, c1_ch=16, **_):
        super().__init__()
        kt = conv_kernel_t
        self.erb0 = CausalConv(1, CONV_CH, kt, 3)
        self.erb1 = CausalConv(CONV_CH, CONV_CH, 1, 3, 2)
        self.erb2 = CausalConv(CONV_CH, CONV_CH, 1, 3, 2)
        self.erb3 = CausalConv(CONV_CH, CONV_CH, 1, 3, 1)
        self.df0 = CausalConv(2, CONV_CH, kt, 3)
        self.df1 = CausalConv(CONV_CH, c1_ch, 1, 3, 2)
        self.c1_feats = c1_ch * NB_DF // 2
        self.df_fc = nn.Linear(self.c1_feats, EMB)
        self.emb_in = nn.Linear(EMB, hidden)
        self.gru = nn.GRU(hidden, hidden, batch_first=True)
        self.emb_out = nn.Linear(hidden, EMB)
        self.lsnr_fc = nn.Linear(EMB, 1)

    def forward(self, feat_erb, feat_spec):
        b = _batch(feat_erb)
        e0 = self.erb0(feat_erb)
        e1 = self.erb1(e0)
        e2 = self.erb2(e1)
        e3 = self.erb3(e2)
        c0 = self.df0(feat_spec)
        c1 = self.df1(c0)
        e3f = e3.permute(0, 2, 1, 3).reshape(b, -1, EMB)
        c1f = c1.permute(0, 2, 1, 3).reshape(b, -1, self.c1_feats)
        x = torch.relu(self.emb_in(e3f + self.df_fc(c1f)))
        y, _ = self.gru(x)
        emb = self.emb_out(y)
        lsnr = torch.sigmoid(self.lsnr_fc(emb)) * 50.0 + (-15.0)
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self, erb_hidden=256, **_):
        super().__init__()
        self.inp = nn.Linear(EMB, erb_hidden)
        self.gru = nn.GRU(erb_hidden, erb_hidden, batch_first=True)
        self.out = nn.Linear(erb_hidden, EMB)
        self.skip3 = nn.Conv2d(CONV_CH, CONV_CH, 1)
        self.skip2 = nn.Conv2d(CONV_CH, CONV_CH, 1)
        self.skip1 = nn.Conv2d(CONV_CH, CONV_CH, 1)
        self.skip0 = nn.Conv2d(CONV_CH, CONV_CH, 1)
        self.conv3 = CausalConv(CONV_CH, CONV_CH, 1, 3)
        self.up2 = nn.ConvTranspose2d(CONV_CH, CONV_CH, (1, 4), stride=(1, 2), padding=(0, 1))
        self.up1 = nn.ConvTranspose2d(CONV_CH, CONV_CH, (1, 4), stride=(1, 2), padding=(0, 1))
        self.mask = nn.Conv2d(CONV_CH, 1, (1, 3), padding=(0, 1))
        nn.init.constant_(self.mask.bias, 1.0)  # start by letting most of the signal through

    def forward(self, emb, e3, e2, e1, e0):
        b = _batch(emb)
        y, _ = self.gru(torch.relu(self.inp(emb)))
        x = torch.relu(self.out(y)).reshape(b, -1, CONV_CH, NB_ERB // 4).permute(0, 2, 1, 3)
        x = self.conv3(x + self.skip3(e3))
        x = torch.relu(self.up2(x + self.skip2(e2)))
        x = torch.relu(self.up1(x + self.skip1(e1)))
        return torch.sigmoid(self.mask(x + self.skip0(e0)))


class DfDecoder(nn.Module):
    def __init__(self, df_hidden=256, df_gate=False, **_):
        super().__init__()
        self.gated = df_gate
        self.inp = nn.Linear(EMB, df_hidden)
        self.gru = nn.GRU(df_hidden, df_hidden, batch_first=True)
        self.out = nn.Linear(df_hidden, NB_DF * DF_ORDER * 2)
        self.skip = nn.Conv2d(CONV_CH, DF_ORDER * 2, 1)
        self.alpha = nn.Linear(df_hidden, 1)
        with torch.no_grad():
            # start close to "keep the target frame": real part of tap 2 (the
            # target frame itself) about 0.5, all other taps near zero
            self.out.weight.mul_(0.1)
            bias = torch.zeros(NB_DF, DF_ORDER * 2)
            bias[:, 2 * 2] = math.atanh(0.5)
            self.out.bias.copy_(bias.reshape(-1))

    def forward(self, emb, c0):
        b = _batch(emb)
        y, _ = self.gru(torch.relu(self.inp(emb)))
        x = self.out(y).reshape(b, -1, NB_DF, DF_ORDER * 2)
        c = self.skip(c0).permute(0, 2, 3, 1)
        alpha = torch.sigmoid(self.alpha(y))
        coefs = torch.tanh(x + c)
        if self.gated:
            coefs = coefs * alpha.unsqueeze(-1)
        return coefs, alpha

    def open_gate(self):
        """Turns on the gate fully open (sigmoid(7) = 0.999), so that weights
        trained without it compute (almost) what they did."""
        self.gated = True
        with torch.no_grad():
            self.alpha.weight.zero_()
            self.alpha.bias.fill_(7.0)


class Net(nn.Module):
    def __init__(self, **cfg):
        super().__init__()
        self.cfg = dict(DEFAULTS, **cfg)
        self.enc = Encoder(**self.cfg)
        self.erb_dec = ErbDecoder(**self.cfg)
        self.df_dec = DfDecoder(**self.cfg)

    def forward(self, feat_erb, feat_spec):
        e0, e1, e2, e3, emb, c0, lsnr = self.enc(feat_erb, feat_spec)
        m = self.erb_dec(emb, e3, e2, e1, e0)
        coefs, _ = self.df_dec(emb, c0)
        return m, coefs, lsnr


def enhance(spec, m, coefs, lookahead=2):
    """Enhanced spectra exactly as the runtime forms them.

    spec: noisy complex [B, T, 481]; m: [B, 1, T, 32]; coefs: [B, T, 96, 10].
    Returns complex [B, T, 481] where row t is the enhanced spectrum of input
    frame t - lookahead: band gains of frame t on the spectrum of frame t - 2,
    then the low bins replaced by the deep filter over the noisy spectra of
    frames t - 4 .. t (tap 0 oldest). Frames before the stream are zeros.
    """
    from torch_features import BAND_OF_BIN
    B, T, K = spec.shape
    gains = m[:, 0][..., BAND_OF_BIN.to(spec.device)]
    delayed = Fn.pad(torch.view_as_real(spec), (0, 0, 0, 0, lookahead, 0))[:, :T]
    delayed = torch.view_as_complex(delayed.contiguous())
    high = gains[..., NB_DF:] * delayed[..., NB_DF:]
    taps = Fn.pad(torch.view_as_real(spec[..., :NB_DF]), (0, 0, 0, 0, DF_ORDER - 1, 0))
    taps = torch.view_as_complex(taps.contiguous())
    c = coefs.reshape(B, T, NB_DF, DF_ORDER, 2)
    low = None
    for k in range(DF_ORDER):
        a = torch.complex(c[..., k, 0], c[..., k, 1])
        term = a * taps[:, k:k + T]
        low = term if low is None else low + term
    return torch.cat([low, high], dim=-1)


def delay(spec, frames=2):
    """spec shifted later in time by `frames` (zeros first)."""
    T = spec.shape[1]
    d = Fn.pad(torch.view_as_real(spec), (0, 0, 0, 0, frames, 0))[:, :T]
    return torch.view_as_complex(d.contiguous())
