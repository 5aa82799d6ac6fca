# Embeds the project version into a program file as a marker that
# FileVersionText and ProductVersionText (util/uHVVersion) find by scanning
# the file on disk. This stands in for a Windows version resource.
#
#   varnel_embed_version(<target>)
#
# The marker is a byte string "\x01VARNELVERSIONINFO:FV=a.b.c.d;PV=a.b.c.d;\x01"
# kept in the binary by the `used` and `retain` attributes.

set(VARNEL_FILE_VERSION "${PROJECT_VERSION}")
set(VARNEL_PRODUCT_VERSION "${PROJECT_VERSION}")

function(varnel_embed_version target)
    set(_src "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_marker.cpp")
    file(CONFIGURE OUTPUT "${_src}" CONTENT
"// Generated: the version marker of ${target}.
extern \"C\" {
extern const char varnel_version_marker_${target}[];
__attribute__((used, retain)) const char varnel_version_marker_${target}[] =
    \"\\x01VARNELVERSIONINFO:FV=${VARNEL_FILE_VERSION};PV=${VARNEL_PRODUCT_VERSION};\\x01\";
}
")
    target_sources(${target} PRIVATE "${_src}")
endfunction()
