/*
 * Turns a TinyWhisper into an editable LegacyFile and serialises that to bytes. legacy_from copies
 * geometry, filters, vocabulary and tensors, translating each tensor name through legacy_name.
 * header_and_vocab produces everything before the tensor records, and both legacy_bytes and
 * legacy_tensor_records_offset use it, so the offset matches the bytes. Sizes and counts are not
 * checked against each other, which lets an edited LegacyFile be written as it stands.
 */
#include "testing/whisper_models/legacy_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace test_whisper {
namespace {

struct Rename {
  const char* engine;
  const char* legacy;
};

constexpr Rename kFixed[] = {
    {"enc.pos_emb.weight", "encoder.positional_embedding"},
    {"enc.conv.0.weight", "encoder.conv1.weight"},
    {"enc.conv.0.bias", "encoder.conv1.bias"},
    {"enc.conv.1.weight", "encoder.conv2.weight"},
    {"enc.conv.1.bias", "encoder.conv2.bias"},
    {"enc.final_norm.weight", "encoder.ln_post.weight"},
    {"enc.final_norm.bias", "encoder.ln_post.bias"},
    {"dec.pos_emb.weight", "decoder.positional_embedding"},
    {"dec.token_embd.weight", "decoder.token_embedding.weight"},
    {"dec.final_norm.weight", "decoder.ln.weight"},
    {"dec.final_norm.bias", "decoder.ln.bias"},
};

// Matched against what follows the block number. The entries that map a name to itself or to the
// same ending still matter: they consume the prefix, so that the projection table can match at the
// start of the rest.
constexpr Rename kSuffixes[] = {
    {"norm_attn.", "attn_ln."},        {"norm_self.", "attn_ln."},     {"self_attn.", "attn."},
    {"norm_cross.", "cross_attn_ln."}, {"cross_attn.", "cross_attn."}, {"attn.", "attn."},
    {"norm_ffn.", "mlp_ln."},          {"ffn.fc1.", "mlp.0."},         {"ffn.fc2.", "mlp.2."},
};

constexpr Rename kProjections[] = {{"q.", "query."}, {"k.", "key."}, {"v.", "value."}, {"out.", "out."}};

void put(std::string& out, const void* data, std::size_t size) { out.append(static_cast<const char*>(data), size); }

template <typename T>
void put_value(std::string& out, T value) {
  // Appends sizeof(T) bytes in the host's byte order, so the argument's type sets the field width;
  // callers cast sizes to 32 bits for that reason.
  put(out, &value, sizeof value);
}

std::string header_and_vocab(const LegacyFile& f) {
  std::string out;
  const LegacyHeader& h = f.header;
  // The order of this list is the order in the file. Eleven fields take 44 bytes, and the magic
  // put in front of them makes the header 48.
  for (std::int32_t v : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer, h.n_text_ctx,
                         h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels, h.ftype}) {
    put_value(out, v);
  }
  std::string bytes;
  put_value(bytes, h.magic);
  bytes += out;
  put_value(bytes, f.filter_n_mel);
  put_value(bytes, f.filter_n_fft);
  put(bytes, f.filters.data(), f.filters.size() * sizeof(float));
  // The count comes from the vocabulary itself and may be lower than h.n_vocab, because
  // make_tiny_whisper stops adding filler names at 1024.
  put_value(bytes, static_cast<std::int32_t>(f.vocab.size()));
  for (const std::string& token : f.vocab) {
    put_value(bytes, static_cast<std::uint32_t>(token.size()));
    bytes += token;
  }
  return bytes;
}

}  // namespace

std::string legacy_name(const std::string& engine) {
  for (const Rename& r : kFixed) {
    if (engine == r.engine) return r.legacy;
  }
  // An empty result tells legacy_from to skip the tensor, while an unknown name throws below.
  if (engine.rfind("frontend.", 0) == 0) return {};
  const bool encoder = engine.rfind("enc.blocks.", 0) == 0;
  const bool decoder = engine.rfind("dec.blocks.", 0) == 0;
  if (!encoder && !decoder) throw std::invalid_argument("no legacy name for " + engine);
  // Both block prefixes are 11 characters long, so one length serves encoder and decoder.
  std::string rest = engine.substr(std::strlen("enc.blocks."));
  const std::size_t dot = rest.find('.');
  std::string out = std::string(encoder ? "encoder.blocks." : "decoder.blocks.") + rest.substr(0, dot + 1);
  rest = rest.substr(dot + 1);
  // "dec.blocks.1.self_attn.q.weight" has become "decoder.blocks.1." plus "self_attn.q.weight"
  // here. This loop appends "attn.", the next one "query.", and the remaining "weight" completes
  // "decoder.blocks.1.attn.query.weight".
  for (const Rename& r : kSuffixes) {
    if (rest.rfind(r.engine, 0) == 0) {
      out += r.legacy;
      rest = rest.substr(std::strlen(r.engine));
      break;
    }
  }
  for (const Rename& r : kProjections) {
    if (rest.rfind(r.engine, 0) == 0) {
      out += r.legacy;
      rest = rest.substr(std::strlen(r.engine));
      break;
    }
  }
  return out + rest;
}

LegacyFile legacy_from(const TinyWhisper& model) {
  const Geometry& g = model.geometry;
  LegacyFile f;
  f.header.n_vocab = g.n_vocab;
  f.header.n_audio_ctx = g.n_audio_ctx;
  f.header.n_audio_state = g.d_model;
  f.header.n_audio_head = g.enc_heads;
  f.header.n_audio_layer = g.enc_layers;
  f.header.n_text_ctx = g.n_text_ctx;
  f.header.n_text_state = g.d_model;
  f.header.n_text_head = g.dec_heads;
  f.header.n_text_layer = g.dec_layers;
  f.header.n_mels = g.n_mels;
  f.header.ftype = g.matrix_type == GGML_TYPE_F32 ? 0 : 1;
  f.filter_n_mel = g.n_mels;
  f.filter_n_fft = 201;
  // at throws std::out_of_range if the filterbank was removed from the model. With n_fft 400 it
  // holds 201 values per mel band, matching filter_n_fft.
  f.filters = model.at("frontend.mel_filterbank").values;
  f.vocab = model.vocab;
  for (const Tensor& t : model.tensors) {
    const std::string name = legacy_name(t.name);
    if (name.empty()) continue;
    LegacyTensor record;
    record.name = name;
    record.ttype = static_cast<std::int32_t>(t.type);
    for (std::int64_t n : t.ne) record.ne.push_back(static_cast<std::int32_t>(n));
    if (t.name == "enc.conv.0.bias" || t.name == "enc.conv.1.bias") {
      // Only the shape changes: 1 × S has as many elements as S, so the data is copied unchanged.
      record.ne = {1, static_cast<std::int32_t>(t.ne[0])};
    }
    record.data = t.data;
    f.tensors.push_back(std::move(record));
  }
  return f;
}

// Serialises the whole prefix just to measure it, so the result follows any edit to filters or
// vocabulary.
std::size_t legacy_tensor_records_offset(const LegacyFile& f) { return header_and_vocab(f).size(); }

std::string legacy_bytes(const LegacyFile& f) {
  std::string bytes = header_and_vocab(f);
  for (const LegacyTensor& t : f.tensors) {
    // Records follow each other without padding. "encoder.conv1.bias" takes 12 bytes for three
    // integers, 8 for two dimensions and 18 for the name, so its data starts 38 bytes into the
    // record.
    put_value(bytes, static_cast<std::int32_t>(t.ne.size()));
    put_value(bytes, static_cast<std::int32_t>(t.name.size()));
    put_value(bytes, t.ttype);
    for (std::int32_t n : t.ne) put_value(bytes, n);
    bytes += t.name;
    put(bytes, t.data.data(), t.data.size());
  }
  return bytes;
}

bool write_bytes_to(const std::string& path, const std::string& bytes) {
  // Binary mode keeps newline bytes from being translated on some platforms. If the file cannot be
  // opened, the stream is already in a failed state, write does nothing and the result is false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace test_whisper
