// The JBIG bridge: the back-ends hand a one-bit plane and their options, JBIG-KIT encodes it and
// the sink appends the stream, without its bi-level image header, to the back-end's buffer.
#include "job.h"

// The library's header declares C functions without saying so.
extern "C" {
#include <jbig.h>
}

#include <cstring>

namespace pellory {

namespace {
constexpr size_t kJbigHeaderBytes = 20;
}

void JbigOutputSink(unsigned char* data, size_t length, void* context) {
  auto* sink = static_cast<JbigSink*>(context);
  JbigEncodeParams* p = sink->params;
  if (sink->header_left) {
    size_t skip = length < sink->header_left ? length : sink->header_left;
    sink->header_left -= skip;
    data += skip;
    length -= skip;
  }
  if (!length) return;
  // Never past the capacity the back-end gave: what does not fit is dropped and reported.
  LONG count = p->count < 0 ? 0 : p->count;
  size_t room = p->capacity > count ? static_cast<size_t>(p->capacity - count) : 0;
  size_t take = length < room ? length : room;
  if (take && p->output) {
    std::memcpy(p->output + count, data, take);
    p->count = count + static_cast<LONG>(take);
  }
  if (take < length || !p->output) p->overflow = 1;
}

int JbigEncodePage(ULONG width, ULONG lines, BYTE* bitmap, JbigEncodeParams* params) {
  if (!params || !bitmap || width == 0 || lines == 0) return 0;
  params->overflow = 0;
  JbigSink sink{params, kJbigHeaderBytes};
  jbg_enc_state state;
  unsigned char* planes[1] = {bitmap};
  jbg_enc_init(&state, width, lines, 1, planes, &JbigOutputSink, &sink);
  if (params->layers >= 0)
    jbg_enc_layers(&state, params->layers);
  else
    jbg_enc_lrlmax(&state, 640, 480);
  jbg_enc_lrange(&state, params->dl, params->dh);
  jbg_enc_options(&state, params->order, params->options, params->l0 > 0 ? static_cast<unsigned long>(params->l0) : 0,
                  params->mx, 0);
  jbg_enc_out(&state);
  jbg_enc_free(&state);
  return params->overflow ? 0 : 1;
}

}  // namespace pellory
