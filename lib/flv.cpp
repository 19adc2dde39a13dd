#include "flv.h"

namespace {
const char* const videoNames[16] = {"",    "",         "H263",         "ScreenVideo1",
                                    "VP6", "VP6Alpha", "ScreenVideo2", "H264"};
const char* const audioNames[16] = {"PCMPE",      "ADPCM",      "MP3",  "PCM",  "Nellymoser",
                                    "Nellymoser", "Nellymoser", "ALAW", "ULAW", "",
                                    "AAC",        "Speex",      "",     "",     "MP3"};
const uint32_t rates[4] = {5512, 11025, 22050, 44100};
}  // namespace

const char* FLV::videoCodecName(unsigned id) {
  return id < 16 && videoNames[id] ? videoNames[id] : "";
}
const char* FLV::audioCodecName(unsigned id) {
  return id < 16 && audioNames[id] ? audioNames[id] : "";
}

int FLV::videoCodecId(const std::string& codec) {
  if (codec.empty()) return -1;
  for (int id = 0; id < 16; ++id) {
    if (videoNames[id] && codec == videoNames[id]) return id;
  }
  return -1;
}

int FLV::audioCodecId(const std::string& codec, uint32_t rate) {
  if (codec == "MP3") return rate == 8000 ? audioMP38k : audioMP3;
  if (codec == "Nellymoser") {
    return rate == 16000 ? audioNelly16k : rate == 8000 ? audioNelly8k : audioNelly;
  }
  if (codec.empty()) return -1;
  for (int id = 0; id < 16; ++id) {
    if (audioNames[id] && codec == audioNames[id]) return id;
  }
  return -1;
}

uint32_t FLV::rateOfIndex(unsigned index) { return rates[index & 3]; }

unsigned FLV::indexOfRate(uint32_t rate) {
  unsigned best = 0;
  for (unsigned i = 1; i < 4; ++i) {
    uint32_t d = rate > rates[i] ? rate - rates[i] : rates[i] - rate;
    uint32_t b = rate > rates[best] ? rate - rates[best] : rates[best] - rate;
    if (d < b) best = i;
  }
  return best;
}

int FLV::audioFlags(const std::string& codec, uint32_t rate, uint32_t size, uint32_t channels) {
  int id = audioCodecId(codec, rate);
  if (id < 0) return -1;
  if (id == audioAAC) return 0xAF;
  return (id << 4) | (int)(indexOfRate(rate) << 2) | (size == 16 ? 2 : 0) | (channels > 1 ? 1 : 0);
}

unsigned FLV::videoHeaderLen(unsigned id) {
  return id == videoH264 ? 5 : (id == videoVP6 || id == videoVP6Alpha) ? 2 : 1;
}
unsigned FLV::audioHeaderLen(unsigned id) { return id == audioAAC ? 2 : 1; }
