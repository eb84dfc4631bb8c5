// The speech module's library needs at least one translation unit.
#include "asr/speech_engine.h"
