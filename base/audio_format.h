#pragma once

// Audio on the wire and in the player: 16 kHz mono float32 in blocks of 60 ms.
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHUNK_MS = 60;
inline constexpr int FRAMES_PER_CHUNK = SAMPLE_RATE * CHUNK_MS / 1000;
inline constexpr int CHUNK_BYTES = FRAMES_PER_CHUNK * int(sizeof(float));
