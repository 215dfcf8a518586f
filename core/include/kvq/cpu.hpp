#pragma once
/**
 * The NMOS 6502 without decimal arithmetic. execute() runs one instruction whose
 * opcode the caller has already fetched (cpu.pc points past it) and returns its
 * cycles plus the extra cycles the bus charged meanwhile, saturating at 0xFFFF.
 *
 * Datasheet (documented opcodes; every blank cell is a one-byte, two-cycle no-op):
 *
 *      x0       x1        x2      x4       x5       x6       x8   x9       xA    xC       xD       xE
 *  0x  BRK      ORA (z,X)         .        ORA z    ASL z    PHP  ORA #    ASL   .        ORA a    ASL a
 *  1x  BPL      ORA (z),Y         .        ORA z,X  ASL z,X  CLC  ORA a,Y        .        ORA a,X  ASL a,X
 *  2x  JSR      AND (z,X)         BIT z    AND z    ROL z    PLP  AND #    ROL   BIT a    AND a    ROL a
 *  3x  BMI      AND (z),Y         .        AND z,X  ROL z,X  SEC  AND a,Y        .        AND a,X  ROL a,X
 *  4x  RTI      EOR (z,X)         .        EOR z    LSR z    PHA  EOR #    LSR   JMP a    EOR a    LSR a
 *  5x  BVC      EOR (z),Y         .        EOR z,X  LSR z,X  CLI  EOR a,Y        .        EOR a,X  LSR a,X
 *  6x  RTS      ADC (z,X)         .        ADC z    ROR z    PLA  ADC #    ROR   JMP (a)  ADC a    ROR a
 *  7x  BVS      ADC (z),Y         .        ADC z,X  ROR z,X  SEI  ADC a,Y        .        ADC a,X  ROR a,X
 *  8x  .        STA (z,X)         STY z    STA z    STX z    DEY  .        TXA   STY a    STA a    STX a
 *  9x  BCC      STA (z),Y         STY z,X  STA z,X  STX z,Y  TYA  STA a,Y  TXS   .        STA a,X  .
 *  Ax  LDY #    LDA (z,X) LDX #   LDY z    LDA z    LDX z    TAY  LDA #    TAX   LDY a    LDA a    LDX a
 *  Bx  BCS      LDA (z),Y         LDY z,X  LDA z,X  LDX z,Y  CLV  LDA a,Y  TSX   LDY a,X  LDA a,X  LDX a,Y
 *  Cx  CPY #    CMP (z,X)         CPY z    CMP z    DEC z    INY  CMP #    DEX   CPY a    CMP a    DEC a
 *  Dx  BNE      CMP (z),Y         .        CMP z,X  DEC z,X  CLD  CMP a,Y        .        CMP a,X  DEC a,X
 *  Ex  CPX #    SBC (z,X)         CPX z    SBC z    INC z    INX  SBC #    NOP   CPX a    SBC a    INC a
 *  Fx  BEQ      SBC (z),Y         .        SBC z,X  INC z,X  SED  SBC a,Y        .        SBC a,X  INC a,X
 */
#include "kvq/machine.hpp"

namespace kvq {

// One instruction on m.cpu (tests, the tracer); the frame loop runs the same
// executor body with the registers held in locals.
uint16_t execute_instruction(Machine &m, uint8_t opcode);

// Operand fetches at cpu.pc, advancing it.
uint8_t fetch_operand8(Machine &m);
uint16_t fetch_operand16(Machine &m);

} // namespace kvq
