"""The image builder behind tools/build-image, and the ELF reader and layout that the image
tests share with it.

Modules:
  common   errors, running a tool, the checkout's paths
  elf      the one ELF reader (sections, symbols)
  layout   the image's layout constants as the linked ELF carries them (image_layout.h)
  cli      the command line: options, path checks, main
  build    the target build, the decoder-only host build and the table of target libraries
  link     the payload object, the two links, the raw image
  checks   the checks of the linked image
  a32      A32 instruction scans (disassembly, coprocessor and ARMv4 instruction rules)
  outputs  staging and writing the outputs
"""
