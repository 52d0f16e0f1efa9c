// A small assembler for the filter machine's program encoding, so that tests
// can run real programs on the interpreter. Commands are collected first and
// encoded at the end, so labels (command indexes) may be used before they
// are placed.
//
//   Assembler as;
//   auto loop = as.NewLabel();
//   as.Op(OpMov, Reg(0), Imm(10));
//   as.Bind(loop);
//   as.Op(OpDec, Reg(0));
//   as.Op(OpJnz, Label(loop));
//   as.Op(OpRet);
//   std::vector<uint8_t> code = as.Encode();
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/filter_machine.h"

namespace kez::test {

struct AsmOperand {
  enum Kind { None, Register, Immediate, MemoryReg, MemoryRegDisp, MemoryAbs, LabelRef } kind = None;
  uint32_t reg = 0;
  uint32_t value = 0;  // immediate, displacement, or label id
};

inline AsmOperand Reg(uint32_t r) { return {AsmOperand::Register, r, 0}; }
inline AsmOperand Imm(uint32_t v) { return {AsmOperand::Immediate, 0, v}; }
inline AsmOperand Mem(uint32_t r) { return {AsmOperand::MemoryReg, r, 0}; }
inline AsmOperand Mem(uint32_t r, uint32_t disp) { return {AsmOperand::MemoryRegDisp, r, disp}; }
inline AsmOperand MemAt(uint32_t address) { return {AsmOperand::MemoryAbs, 0, address}; }
// An absolute jump target: encoded as index + 256.
inline AsmOperand Target(uint32_t index) { return Imm(index + 256); }

// MSB-first bit writer.
class BitWriter {
 public:
  void Put(uint32_t value, uint32_t bits);
  // The variable-length number code of the bit reader, in its shortest form.
  void PutNumber(uint32_t value);
  void AlignToByte();
  std::vector<uint8_t>& Bytes() { return bytes_; }
  uint64_t BitCount() const { return bitCount_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bitCount_ = 0;
};

class Assembler {
 public:
  struct LabelId {
    uint32_t id;
  };

  explicit Assembler(std::vector<uint8_t> staticData = {}) : static_(std::move(staticData)) {}

  LabelId NewLabel();
  void Bind(LabelId label);
  static AsmOperand Label(LabelId label) { return {AsmOperand::LabelRef, 0, label.id}; }

  // Appends a command; returns its index.
  uint32_t Op(uint32_t opcode, AsmOperand first = {}, AsmOperand second = {});
  uint32_t OpB(uint32_t opcode, AsmOperand first = {}, AsmOperand second = {});  // byte mode
  uint32_t Count() const { return uint32_t(commands_.size()); }

  // The program bytes, byte 0 set so that the check byte matches.
  std::vector<uint8_t> Encode() const;

 private:
  struct Command {
    uint32_t opcode;
    bool byteMode;
    AsmOperand first, second;
  };
  void EncodeOperand(BitWriter& w, const AsmOperand& op, bool byteMode) const;

  std::vector<uint8_t> static_;
  std::vector<Command> commands_;
  std::vector<int64_t> labels_;
};

// Sets byte 0 of a program to the XOR of the others.
void FixCheckByte(std::vector<uint8_t>& code);

}  // namespace kez::test
