// CRandom: the minimal-standard pseudo-random generator (multiplier 48271, modulus 2^31 - 1)
// behind temporary names and random choices. A generator belongs to one thread; an object
// shared by threads is used under its owner's lock.
#pragma once

#include <cstdint>
#include <random>
#include <string>

class CRandom {
 public:
  // Seeded with 1; the owner seeds it with Seed or SeedFromSystem.
  CRandom() = default;
  virtual ~CRandom() = default;

  void Seed(uint32_t nSeed);
  // Seeds from the operating system's random source, so generators made in the same second
  // (in this or another process) start apart. False, generator unchanged, when the source fails.
  bool SeedFromSystem();

  // Uniform over the closed range; min > max is reported and gives min.
  int GenerateIntRange(int nMin, int nMax);
  int64_t GenerateInt64Range(int64_t n64Min, int64_t n64Max);
  // Uniform over 0 to CInt64::ms_n64Max.
  int64_t GenerateInt64();
  // Uniform over [0, 1).
  float GenerateFloat();
  // a + (b - a) * GenerateFloat().
  float GenerateFloatRange(float fA, float fB);

  // The generator's state as decimal text.
  bool SaveState(std::string& strState) const;
  // Reads a state written by SaveState; text that is not one (or a state the generator can
  // never reach) is reported and leaves the generator unchanged.
  bool LoadState(const std::string& strState);

 private:
  std::minstd_rand m_generator{1};
};
