#!/usr/bin/env python3
"""Independent forms of the Encryptor's stored texts, for the tests.

Written from the forms' description with Python's hashlib, base64 and the
cryptography package (AES), never with the component's code:
  aes-key PASSWORD_HEX SALT            -> key hex, iv hex (EVP_BytesToKey, SHA-1, 5 rounds)
  encrypt PASSWORD_HEX SALT TEXT_HEX   -> Base64 cipher text form of the UTF-16LE text
  decrypt PASSWORD_HEX SALT BASE64     -> hex of the UTF-16LE text, or "FAIL"
  hash TEXT_HEX PASSWORD_HEX           -> the 88-character hash (both UTF-16LE)
  seed256 KEY_HEX BLOCK_HEX            -> the block encrypted with 256-bit SEED
  seed256-decrypt KEY_HEX BLOCK_HEX    -> the block decrypted with 256-bit SEED
All hex arguments are bytes; PASSWORD_HEX is the 8-bit password.
"""
import base64
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def bytes_to_key(password, salt, rounds=5):
    out, prev = b"", b""
    while len(out) < 48:
        d = hashlib.sha1(prev + password + salt).digest()
        for _ in range(rounds - 1):
            d = hashlib.sha1(d).digest()
        out += d
        prev = d
    return out[:32], out[32:48]


def checksum(data):
    h = 0
    for i, b in enumerate(data):
        if b == 0 and i + 1 < len(data) and data[i + 1] == 0:
            break
        h = (h * 37 + b) & 0xFFFFFFFF
    return h


def aes(password, salt):
    key, iv = bytes_to_key(password, struct.pack("<q", salt))
    return Cipher(algorithms.AES(key), modes.CBC(iv))


def encrypt(password, salt, text):
    body = text + b"\0\0"
    plain = struct.pack("<I", checksum(body)) + body
    padder = padding.PKCS7(128).padder()
    enc = aes(password, salt).encryptor()
    data = enc.update(padder.update(plain) + padder.finalize()) + enc.finalize()
    return base64.b64encode(data).decode()


def decrypt(password, salt, text):
    try:
        dec = aes(password, salt).decryptor()
        raw = dec.update(base64.b64decode(text)) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        plain = unpadder.update(raw) + unpadder.finalize()
    except Exception:
        return "FAIL"
    body = plain[4:]
    if len(plain) < 6 or checksum(body) != struct.unpack("<I", plain[:4])[0]:
        return "FAIL"
    for i in range(0, len(body) - 1, 2):
        if body[i] == 0 and body[i + 1] == 0:
            return body[:i].hex()
    return "FAIL"


def hash_form(text, password):
    h = hashlib.sha512(text + password).digest()
    for _ in range(32):
        h = hashlib.sha512(h).digest()
    return base64.b64encode(h).decode()


# --- 256-bit SEED, from its description. The S-boxes are the tables of
# RFC 4269, appendix A (checked by the 128-bit test vectors).
S1 = list(bytes.fromhex(
    "a985d6d3541dac255d43181e51fcca632844209de0e2c817a58f037bbb13d2ee708c3fa832ddf674ec950b575c5bbd01241c739810ccf2d92ce772839bd186c96050a3eb0db69e4fb75ac678a612afd561c3b441527d8d081f9900190453f7e1fd762f27b08b0eaba26e934d697c090abfeff3c58714fe64de2e4b1a06216b66"
    "02f5928a0cb37ed07a4796e52680addfa13037ae36152238f4a7454c81e9849735cbce3c7111c78975fbdaf8945982c4ff493967c0cfd7b80f8e4223916cdba434f148c26f3d2d40be3ebcc1aaba4e553bdc687f9cd84a5677a0ed46b52b65fae3b9b19f5ef9e6b231ea6d5fe4f0cd88163a58d462290733e81b0579906a2a9a"))
S2 = list(bytes.fromhex(
    "38e82da6cfdeb3b8af6055c7446f6b5bc36233b529a0e2a7d39111061cbc364bef886ca817c416f4c245e1d63f3d8e98284ef63ea5f90ddfd82b667a272ff17242d441c07367ac8bf7ad801fca2caa34d20beee95d9418f857ae08c513cd86b9ff7dc131f58a6ab1d120d7022204687107db9d9961bee659dd5190dc9aa3abd0"
    "810f471ae3ec8dbf967b5ca2a163234dc89e9c3a0c2eba6e9f5af292f34978cc15fb70757f351003646dc674d5b4ea097619fe4012e0bd05fa01f02a5ea956438514899bb0e5487997fc1e82218c1b5f7754b21d254f0046ed5852eb7edac9fd3095653cb6e4bb7c0e5039263284699337e724a4cb530a87d94c838fce3b4ab7"))
M = [0xFC, 0xF3, 0xCF, 0x3F]
M32 = 0xFFFFFFFF


def G(x):
    y = [S1[x & 0xFF], S2[(x >> 8) & 0xFF], S1[(x >> 16) & 0xFF], S2[x >> 24]]
    z = [0, 0, 0, 0]
    for j in range(4):
        for i in range(4):
            z[j] ^= y[i] & M[(i + j) % 4]
    return z[0] | z[1] << 8 | z[2] << 16 | z[3] << 24


def KC(i):
    k = 0x9E3779B9
    return ((k << i) | (k >> (32 - i))) & M32 if i else k


def schedule256(key):
    w = list(struct.unpack(">8I", key))
    shifts = [9, 11, 12]
    keys = []
    for rnd in range(1, 25):
        if rnd >= 2:
            s = shifts[((rnd - 2) // 2) % 3]
            if rnd % 2 == 0:
                v = (w[0] << 96) | (w[1] << 64) | (w[2] << 32) | w[3]
                v = ((v >> s) | (v << (128 - s))) & ((1 << 128) - 1)
                w[0:4] = [(v >> 96) & M32, (v >> 64) & M32, (v >> 32) & M32, v & M32]
            else:
                v = (w[4] << 96) | (w[5] << 64) | (w[6] << 32) | w[7]
                v = ((v << s) | (v >> (128 - s))) & ((1 << 128) - 1)
                w[4:8] = [(v >> 96) & M32, (v >> 64) & M32, (v >> 32) & M32, v & M32]
        kc = KC(rnd - 1)
        t0 = ((((w[0] + w[2]) & M32) ^ w[4]) - w[5]) & M32 ^ kc
        t1 = ((((w[1] - w[3]) & M32) ^ w[6]) + w[7]) & M32 ^ kc
        keys.append((G(t0), G(t1)))
    return keys


def F(r0, r1, k0, k1):
    p, q = r0 ^ k0, r1 ^ k1
    q = G(q ^ p)
    p = G((p + q) & M32)
    q = G((q + p) & M32)
    p = (p + q) & M32
    return p, q


def seed_block(keys, block):
    l0, l1, r0, r1 = struct.unpack(">4I", block)
    for i, (k0, k1) in enumerate(keys):
        f0, f1 = F(r0, r1, k0, k1)
        l0, l1 = l0 ^ f0, l1 ^ f1
        if i != len(keys) - 1:
            l0, l1, r0, r1 = r0, r1, l0, l1
    return struct.pack(">4I", l0, l1, r0, r1)


def main(argv):
    cmd = argv[1]
    if cmd == "aes-key":
        key, iv = bytes_to_key(bytes.fromhex(argv[2]), struct.pack("<q", int(argv[3])))
        print(key.hex(), iv.hex())
    elif cmd == "encrypt":
        print(encrypt(bytes.fromhex(argv[2]), int(argv[3]), bytes.fromhex(argv[4])))
    elif cmd == "decrypt":
        print(decrypt(bytes.fromhex(argv[2]), int(argv[3]), argv[4]))
    elif cmd == "hash":
        print(hash_form(bytes.fromhex(argv[2]), bytes.fromhex(argv[3])))
    elif cmd == "seed256":
        print(seed_block(schedule256(bytes.fromhex(argv[2])), bytes.fromhex(argv[3])).hex())
    elif cmd == "seed256-decrypt":
        print(seed_block(list(reversed(schedule256(bytes.fromhex(argv[2])))), bytes.fromhex(argv[3])).hex())


if __name__ == "__main__":
    main(sys.argv)
