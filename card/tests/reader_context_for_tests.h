// The reader context the card tests hand to card objects.
#pragma once

#include "platform/reader.h"

namespace cardtest {

class TestReaderContext {
 public:
  vornik::CReader* get() { return &reader_; }

 private:
  vornik::CReader reader_;
};

}  // namespace cardtest
