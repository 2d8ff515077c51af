// ktvad from C#: P/Invoke declarations and a small wrapper. Add this file to
// a project built for x64 (PlatformTarget x64, Prefer32Bit false) and put
// ktvad.dll next to the executable.
//
// Results come back as IntPtr so that they can be released with
// ktvad_free_string; a string return type would make the marshaller free
// them with the wrong allocator. Paths go in as UTF-8 bytes, so every file
// name works; texts come back as UTF-8 and are decoded by hand, which works
// on .NET Framework, .NET and Mono alike.
using System;
using System.Runtime.InteropServices;
using System.Text;

public static class Ktvad
{
    const string Dll = "ktvad.dll";

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern int ktvad_load(byte[] vadModelPathUtf8);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern void ktvad_unload();

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr ktvad_segments_file(byte[] wavPathUtf8);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr ktvad_segments_pcm(float[] pcm, int nSamples);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern void ktvad_free_string(IntPtr doc);

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr ktvad_last_error();   // library-owned: never free

    [DllImport(Dll, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr ktvad_version();      // library-owned: never free

    // A path as UTF-8 with its terminating NUL.
    static byte[] Utf8Path(string path)
    {
        return Encoding.UTF8.GetBytes(path + "\0");
    }

    static string FromUtf8(IntPtr text)
    {
        int n = 0;
        while (Marshal.ReadByte(text, n) != 0) n++;
        byte[] bytes = new byte[n];
        Marshal.Copy(text, bytes, 0, n);
        return Encoding.UTF8.GetString(bytes);
    }

    // Copies a result document and releases it. Null when the library
    // could not even make an error document (see LastError).
    static string TakeDocument(IntPtr doc)
    {
        if (doc == IntPtr.Zero) return null;
        try { return FromUtf8(doc); }
        finally { ktvad_free_string(doc); }
    }

    // The most recent failure's message, from any thread.
    public static string LastError { get { return FromUtf8(ktvad_last_error()); } }

    // "MAJOR.MINOR.PATCH".
    public static string Version { get { return FromUtf8(ktvad_version()); } }

    // Loads the VAD model (replacing one loaded before); false on failure,
    // with the reason in LastError.
    public static bool Load(string modelPath) { return ktvad_load(Utf8Path(modelPath)) == 0; }

    // Releases the model.
    public static void Unload() { ktvad_unload(); }

    // The result document: {"segments":[...]} or {"error":"..."}.
    public static string SegmentsFile(string wavPath) { return TakeDocument(ktvad_segments_file(Utf8Path(wavPath))); }

    // The same for mono 16 kHz samples scaled to -1..1.
    public static string SegmentsPcm(float[] pcm) { return TakeDocument(ktvad_segments_pcm(pcm, pcm.Length)); }
}
