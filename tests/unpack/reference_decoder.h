// A plain decoder of format 2.9 written straight from the decoding steps, one
// bit peek of three bytes at a time, linear code search, byte-by-byte copies
// with the window mask. It shares only the filter machine and the PPM model
// with the real decoder (they have tests of their own) and follows the same
// decisions where the format leaves room: flush margin, zero bytes past the
// data, a repeat code at length 0 failing the table read, filter output cut at
// the target size, the pending-filter limit, a rejected record leaving no
// queued entry, a cleared window.
//
// The differential tests run both on the same streams and compare every byte
// and the final state.
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/filter_machine.h"
#include "unpack/lz_decoder_io.h"
#include "unpack/ppm_model.h"

namespace kez::test {

class ReferenceDecoder : public PpmInput {
 public:
  explicit ReferenceDecoder(UnpackStream& pipe);
  ~ReferenceDecoder();

  void Decode(bool solid);
  int64_t TargetSize = 0;
  int64_t WrittenSize = 0;

  uint32_t WindowPos = 0;
  uint32_t FlushedPos = 0;
  uint32_t OldDistances[4] = {};
  uint32_t LastDistance = 0, LastLength = 0;
  bool TablesRead = false;
  std::vector<uint8_t> Window;

  uint8_t ReadByte() override;

 private:
  struct Table {
    uint32_t count = 0;
    uint32_t limit[16] = {};
    uint32_t first[16] = {};
    uint32_t symbols[299] = {};
  };
  struct Filter {
    uint32_t start = 0, length = 0, execCount = 0, parent = 0;
    bool nextWindow = false;
    FilterProgram* program = nullptr;
  };

  uint32_t Peek16() const;
  void Skip(uint32_t n);
  uint32_t Bits(uint32_t n);
  uint32_t Number(const std::vector<uint8_t>& buffer, int32_t& pos, int32_t& bit) const;
  bool Refill();
  void Build(Table& t, const uint8_t* lengths, uint32_t count);
  uint32_t Symbol(const Table& t);
  void Copy(uint32_t length, uint32_t distance);
  bool ReadTables();
  bool ReadEndOfBlock();
  bool AddFilter(uint32_t first, const std::vector<uint8_t>& body);
  void RunPending(Filter& f);
  void Flush();
  void WriteArea(uint32_t start, uint32_t end);
  void WriteData(const uint8_t* bytes, uint32_t size);
  void Discard();

  UnpackStream& pipe_;
  std::vector<uint8_t> in_;
  int32_t readPos_ = 0, bitPos_ = 0, dataEnd_ = 0, border_ = 0;
  uint32_t prevLow_ = 0;
  int32_t lowRepeats_ = 0;
  uint8_t previous_[404] = {};
  bool ppmBlock_ = false;
  uint32_t escape_ = 2;
  Table main_, dist_, low_, rep_, code_;
  PpmModel ppm_;
  FilterMachine machine_;
  std::vector<FilterProgram*> tablePrograms_;
  std::vector<uint32_t> tableExec_;
  std::vector<uint32_t> oldLengths_;
  std::vector<Filter*> pending_;
  uint32_t lastNumber_ = 0;
};

}  // namespace kez::test
