// The language table: codes and lower-case English names in token order.

#include "whisper-compat/include/whisper.h"

#include "whisper-compat/detail/context.h"

#include <string_view>

namespace {

// One row of the table; both strings are literals and live as long as the program.
struct Language {
  const char* code;
  const char* name;
};

// The index is the language id, and the prompt and the filters derive token ids from it as sot + 1
// + index. Reordering or inserting rows would therefore select the wrong language tokens. The row
// count must also equal kLanguageCount: missing rows would hold null pointers, which the
// comparison in whisper_lang_id cannot handle.
constexpr Language kLanguages[whisper_compat::kLanguageCount] = {
    {"en", "english"},        {"zh", "chinese"},       {"de", "german"},    {"es", "spanish"},    {"ru", "russian"},
    {"ko", "korean"},         {"fr", "french"},        {"ja", "japanese"},  {"pt", "portuguese"}, {"tr", "turkish"},
    {"pl", "polish"},         {"ca", "catalan"},       {"nl", "dutch"},     {"ar", "arabic"},     {"sv", "swedish"},
    {"it", "italian"},        {"id", "indonesian"},    {"hi", "hindi"},     {"fi", "finnish"},    {"vi", "vietnamese"},
    {"he", "hebrew"},         {"uk", "ukrainian"},     {"el", "greek"},     {"ms", "malay"},      {"cs", "czech"},
    {"ro", "romanian"},       {"da", "danish"},        {"hu", "hungarian"}, {"ta", "tamil"},      {"no", "norwegian"},
    {"th", "thai"},           {"ur", "urdu"},          {"hr", "croatian"},  {"bg", "bulgarian"},  {"lt", "lithuanian"},
    {"la", "latin"},          {"mi", "maori"},         {"ml", "malayalam"}, {"cy", "welsh"},      {"sk", "slovak"},
    {"te", "telugu"},         {"fa", "persian"},       {"lv", "latvian"},   {"bn", "bengali"},    {"sr", "serbian"},
    {"az", "azerbaijani"},    {"sl", "slovenian"},     {"kn", "kannada"},   {"et", "estonian"},   {"mk", "macedonian"},
    {"br", "breton"},         {"eu", "basque"},        {"is", "icelandic"}, {"hy", "armenian"},   {"ne", "nepali"},
    {"mn", "mongolian"},      {"bs", "bosnian"},       {"kk", "kazakh"},    {"sq", "albanian"},   {"sw", "swahili"},
    {"gl", "galician"},       {"mr", "marathi"},       {"pa", "punjabi"},   {"si", "sinhala"},    {"km", "khmer"},
    {"sn", "shona"},          {"yo", "yoruba"},        {"so", "somali"},    {"af", "afrikaans"},  {"oc", "occitan"},
    {"ka", "georgian"},       {"be", "belarusian"},    {"tg", "tajik"},     {"sd", "sindhi"},     {"gu", "gujarati"},
    {"am", "amharic"},        {"yi", "yiddish"},       {"lo", "lao"},       {"uz", "uzbek"},      {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},        {"tk", "turkmen"},   {"nn", "nynorsk"},    {"mt", "maltese"},
    {"sa", "sanskrit"},       {"lb", "luxembourgish"}, {"my", "myanmar"},   {"bo", "tibetan"},    {"tl", "tagalog"},
    {"mg", "malagasy"},       {"as", "assamese"},      {"tt", "tatar"},     {"haw", "hawaiian"},  {"ln", "lingala"},
    {"ha", "hausa"},          {"ba", "bashkir"},       {"jw", "javanese"},  {"su", "sundanese"},  {"yue", "cantonese"},
};

}  // namespace

// The highest valid id, not the count, so loops over the languages must include it.
extern "C" int whisper_lang_max_id(void) { return whisper_compat::kLanguageCount - 1; }

// Searches in table order for an exact, case-sensitive match with either the code or the name:
// "de" and "german" both give 2, while "German" gives -1. "auto" is not in the table either, which
// is why choose_language handles it before calling this.
extern "C" int whisper_lang_id(const char* lang) {
  if (lang != nullptr) {
    const std::string_view wanted(lang);
    for (int i = 0; i < whisper_compat::kLanguageCount; ++i) {
      if (wanted == kLanguages[i].code || wanted == kLanguages[i].name) {
        return i;
      }
    }
  }
  // Null is replaced by a printable text because passing it to %s is undefined.
  whisper_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: unknown language '%s'\n", __func__,
                              lang == nullptr ? "(null)" : lang);
  return -1;
}

// Gives the short code, or null for an id out of range, so the result of an unchecked id must be
// tested before printing. The string is static and must not be freed.
extern "C" const char* whisper_lang_str(int id) {
  return id >= 0 && id < whisper_compat::kLanguageCount ? kLanguages[id].code : nullptr;
}

// Same bounds and lifetime as whisper_lang_str, but gives the lower-case English name.
extern "C" const char* whisper_lang_str_full(int id) {
  return id >= 0 && id < whisper_compat::kLanguageCount ? kLanguages[id].name : nullptr;
}
