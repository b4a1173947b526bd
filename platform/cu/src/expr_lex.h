// Private: the tokens of the expression language and the number parser that string constants
// share with the lexer.
#ifndef VN_CU_EXPR_LEX_H
#define VN_CU_EXPR_LEX_H

#include <cstdint>
#include <string>

namespace vn_expr {

enum Tok : uint8_t {
  T_END, T_NAME, T_INT, T_FLOAT, T_STR, T_PARAM,
  T_OROR, T_ANDAND, T_EQ, T_NE, T_LE, T_GE, T_MATCH, T_NMATCH, T_IN, T_HAS, T_SHL, T_SHR,
  T_DOTDOT, T_LP, T_RP, T_LB, T_RB, T_LBR, T_RBR, T_COMMA, T_DOT, T_NOT, T_TILDE, T_MINUS,
  T_PLUS, T_STAR, T_SLASH, T_PCT, T_AMP, T_BAR, T_CARET, T_LT, T_GT
};

struct Token {
  Tok t = T_END;
  uint32_t pos = 0;  // 0-based offset of the first byte
  uint32_t len = 0;
  bool u64 = false;  // T_INT: above 2^63-1
  uint64_t iv = 0;
  double fv = 0;
  std::string s;     // T_STR: the decoded bytes
};

// Lexer outcome: 0, or an error code with the reason (for syntax errors) and position.
struct LexError {
  int code = 0;
  const char *reason = nullptr;
  uint32_t pos = 0;
};

// Reads one token at text[*at] (text has n bytes). On error fills err and returns false.
bool next_token(const char *text, uint32_t n, uint32_t *at, Token *tok, LexError *err);

// Numeric literal reader used by the lexer and by string-to-number conversion. Reads at
// text[i..n), returns the number of bytes consumed (0 when no number starts there). *code is
// set to 3 (invalid constant) or 12 (out of range) on failure.
uint32_t read_number(const char *text, uint32_t n, uint32_t i, Token *tok, int *code);

}  // namespace vn_expr

#endif
