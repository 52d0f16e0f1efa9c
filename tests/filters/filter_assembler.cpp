/*
 * Turns a list of filter machine commands into the bit-packed bytes of a program. Op and OpB only
 * append to the list; Encode walks it once, writes through a BitWriter and lets EncodeOperand pick
 * each operand's form. Labels are slots holding a command index, -1 until Bind fills them, so a
 * jump may name a label early, but Bind has to run before Encode. The check byte is set last,
 * because it depends on the bytes after it.
 */
#include "filter_assembler.h"

#include <gtest/gtest.h>

namespace kez::test {

void BitWriter::Put(uint32_t value, uint32_t bits) {
  for (uint32_t i = bits; i-- > 0;) {
    if ((bitCount_ & 7) == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bitCount_ & 7));
    bitCount_++;
  }
}

void BitWriter::PutNumber(uint32_t value) {
  if (value < 16) {
    Put(0, 2);
    Put(value, 4);
  } else if (value < 256) {
    Put(1, 2);
    Put(value, 8);
  } else if (value >= 0xFFFFFF00u) {
    // Small negative numbers get a short form, marked by a zero nibble that a plain 8-bit value,
    // being 16 or more, cannot start with: 0xFFFFFFFE becomes 01 0000 11111110, 14 bits instead of
    // 34.
    Put(1, 2);
    Put(0, 4);
    Put(value & 0xFF, 8);
  } else if (value < 65536) {
    Put(2, 2);
    Put(value, 16);
  } else {
    Put(3, 2);
    Put(value >> 16, 16);
    Put(value & 0xFFFF, 16);
  }
}

void BitWriter::AlignToByte() {
  while (bitCount_ & 7) Put(0, 1);
}

Assembler::LabelId Assembler::NewLabel() {
  labels_.push_back(-1);
  return {uint32_t(labels_.size() - 1)};
}

void Assembler::Bind(LabelId label) { labels_[label.id] = commands_.size(); }

uint32_t Assembler::Op(uint32_t opcode, AsmOperand first, AsmOperand second) {
  commands_.push_back({opcode, false, first, second});
  return Count() - 1;
}

uint32_t Assembler::OpB(uint32_t opcode, AsmOperand first, AsmOperand second) {
  commands_.push_back({opcode, true, first, second});
  return Count() - 1;
}

void Assembler::EncodeOperand(BitWriter& w, const AsmOperand& op, bool byteMode) const {
  // The leading bits form a prefix code: 1, 00, 010, 0110 and 0111 tell the operand forms apart.
  switch (op.kind) {
    case AsmOperand::Register:
      w.Put(8 | (op.reg & 7), 4);
      break;
    case AsmOperand::Immediate:
    case AsmOperand::LabelRef: {
      uint32_t v = op.value;
      if (op.kind == AsmOperand::LabelRef) {
        EXPECT_GE(labels_[op.value], 0) << "label never bound";
        v = uint32_t(labels_[op.value]) + 256;
      }
      w.Put(0, 2);
      if (byteMode)
        w.Put(v & 0xFF, 8);
      else
        w.PutNumber(v);
      break;
    }
    case AsmOperand::MemoryReg:
      w.Put(0b010, 3);
      w.Put(op.reg & 7, 3);
      break;
    case AsmOperand::MemoryRegDisp:
      w.Put(0b0110, 4);
      w.Put(op.reg & 7, 3);
      w.PutNumber(op.value);
      break;
    case AsmOperand::MemoryAbs:
      w.Put(0b0111, 4);
      w.PutNumber(op.value);
      break;
    case AsmOperand::None:
      ADD_FAILURE() << "missing operand";
      break;
  }
}

std::vector<uint8_t> Assembler::Encode() const {
  BitWriter w;
  w.Put(0, 8);  // check byte, fixed below
  if (static_.empty()) {
    w.Put(0, 1);
  } else {
    w.Put(1, 1);
    // Stored less one, as the flag bit already covers the empty case.
    w.PutNumber(uint32_t(static_.size() - 1));
    for (uint8_t b : static_) w.Put(b, 8);
  }
  for (const Command& c : commands_) {
    // The first bit gives the length: opcode 7 is 0111, opcode 8 becomes 32, or 100000.
    if (c.opcode < 8) {
      w.Put(c.opcode, 4);
    } else {
      w.Put(c.opcode + 24, 6);
    }
    const FilterOpcodeInfo& info = OpcodeInfo(c.opcode);
    EXPECT_TRUE(info.byteMode || !c.byteMode) << "opcode " << c.opcode << " has no byte mode";
    if (info.byteMode) w.Put(c.byteMode ? 1 : 0, 1);
    if (info.operandCount >= 1) EncodeOperand(w, c.first, c.byteMode);
    if (info.operandCount >= 2) EncodeOperand(w, c.second, c.byteMode);
  }
  w.AlignToByte();
  std::vector<uint8_t> code = w.Bytes();
  FixCheckByte(code);
  return code;
}

// Needs at least one byte; the old byte 0 is ignored.
void FixCheckByte(std::vector<uint8_t>& code) {
  uint8_t x = 0;
  for (size_t i = 1; i < code.size(); i++) x ^= code[i];
  code[0] = x;
}

}  // namespace kez::test
