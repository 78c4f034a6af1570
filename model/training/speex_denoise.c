/* Reference denoiser for the evaluation: the speexdsp preprocessor's noise
 * suppressor run over a mono 48 kHz signal in 480-sample frames.
 *
 * Usage: quenda-speex-denoise IN.f32 OUT.f32
 *   raw little-endian 32-bit float samples in [-1, 1]; the output has the
 *   same length (the suppressor works in place and adds no delay of its own).
 */
#include <math.h>
#include <speex/speex_preprocess.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kFrame = 480, kRate = 48000 };

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IN.f32 OUT.f32\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  FILE* out = fopen(argv[2], "wb");
  if (!out) {
    fprintf(stderr, "cannot create %s\n", argv[2]);
    fclose(in);
    return 1;
  }
  SpeexPreprocessState* st = speex_preprocess_state_init(kFrame, kRate);
  int on = 1;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);

  float buf[kFrame];
  spx_int16_t pcm[kFrame];
  int status = 0;
  for (;;) {
    size_t n = fread(buf, sizeof(float), kFrame, in);
    if (n == 0) break;
    /* a short last frame is padded with silence and cut back on output */
    for (size_t i = n; i < kFrame; ++i) buf[i] = 0.0f;
    for (int i = 0; i < kFrame; ++i) {
      float v = buf[i] * 32768.0f;
      v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
      pcm[i] = (spx_int16_t)lrintf(v);
    }
    speex_preprocess_run(st, pcm);
    for (int i = 0; i < kFrame; ++i) buf[i] = (float)pcm[i] / 32768.0f;
    if (fwrite(buf, sizeof(float), n, out) != n) {
      fprintf(stderr, "cannot write %s\n", argv[2]);
      status = 1;
      break;
    }
    if (n < kFrame) break;
  }
  speex_preprocess_state_destroy(st);
  fclose(in);
  if (fclose(out) != 0) status = 1;
  return status;
}
