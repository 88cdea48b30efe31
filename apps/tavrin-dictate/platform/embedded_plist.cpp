// The property list travels inside the executable, in a section of its own,
// as the packaging expects; nothing on Linux reads it.
#ifndef TAVRIN_INFO_PLIST
#error "TAVRIN_INFO_PLIST must name the property list to embed"
#endif

asm(".pushsection .tavrin_info_plist,\"a\"\n"
    ".incbin \"" TAVRIN_INFO_PLIST
    "\"\n"
    ".popsection\n");
