/*
 * Draws numbers from one linear congruential engine. Each call builds a short-lived distribution
 * over m_generator, so the engine's state is all that carries over between calls, and the same
 * seed with the same calls repeats the sequence. SaveState and LoadState move that state as text
 * so a sequence can be resumed.
 */
#include "common/util/random.h"

#include <cmath>
#include <sstream>

#include "common/conversion/int64_text.h"
#include "common/logging/verify.h"
#include "platform/random_source.h"

// The engine reduces the seed modulo 2147483647 and replaces a result of 0 by 1, so seeds 0, 1 and
// 2147483647 all start the same sequence.
void CRandom::Seed(uint32_t nSeed) { m_generator.seed(nSeed); }

bool CRandom::SeedFromSystem() {
  uint32_t nSeed = 0;
  if (BW_CALL_FAILED(platform::FillRandomBytes(&nSeed, sizeof nSeed))) return false;
  m_generator.seed(nSeed);
  return true;
}

int CRandom::GenerateIntRange(int nMin, int nMax) {
  // The distribution's behaviour is undefined for a reversed range, so it must not be built then.
  // Equal bounds are fine and give that value.
  if (nMin > nMax) {
    BW_REPORT(ReportCheckFailed, "min_arg <= max_arg");
    return nMin;
  }
  return std::uniform_int_distribution<int>(nMin, nMax)(m_generator);
}

int64_t CRandom::GenerateInt64Range(int64_t n64Min, int64_t n64Max) {
  if (n64Min > n64Max) {
    BW_REPORT(ReportCheckFailed, "min_arg <= max_arg");
    return n64Min;
  }
  return std::uniform_int_distribution<int64_t>(n64Min, n64Max)(m_generator);
}

int64_t CRandom::GenerateInt64() { return GenerateInt64Range(0, CInt64::ms_n64Max); }

float CRandom::GenerateFloat() {
  const float f = std::uniform_real_distribution<float>(0.0f, 1.0f)(m_generator);
  // Rounding to float can land on 1 itself, which the range excludes.
  return f < 1.0f ? f : std::nextafter(1.0f, 0.0f);
}

float CRandom::GenerateFloatRange(float fA, float fB) { return fA + (fB - fA) * GenerateFloat(); }

bool CRandom::SaveState(std::string& strState) const {
  std::ostringstream out;
  out << m_generator;
  strState = out.str();
  return true;
}

bool CRandom::LoadState(const std::string& strState) {
  // States are 1 to modulus - 1 in decimal; 0 would make the generator give 0 for ever.
  const bool bDigits =
      !strState.empty() && strState.size() <= 10 && strState.find_first_not_of("0123456789") == std::string::npos;
  // Ten digits at most, 9999999999, fit in unsigned long long, so stoull cannot throw. Rejected
  // text becomes 0 and fails the range check below.
  const unsigned long long nState = bDigits ? std::stoull(strState) : 0;
  if (BW_CHECK_FAILED(nState >= 1 && nState < std::minstd_rand::modulus)) return false;
  std::istringstream in(strState);
  in >> m_generator;
  return true;
}
