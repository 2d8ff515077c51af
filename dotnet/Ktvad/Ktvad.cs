// ktvad for .NET: voice activity detection through the native ktvad library
// (ktvad.dll on Windows, libktvad.so on Linux).
//
// The one source of the Ktvad package; the Windows zip ships it as is.
// Needs System.Text.Json: built into .NET, a package on .NET Framework and Mono.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.Json;

namespace Ktvad
{
    /// <summary>A stretch of speech, in milliseconds from the first sample.</summary>
    public readonly struct Segment : IEquatable<Segment>
    {
        /// <summary>Makes a segment from its start and end in milliseconds.</summary>
        /// <param name="startMs">The start, in milliseconds from the first sample.</param>
        /// <param name="endMs">The end, in milliseconds from the first sample.</param>
        public Segment(int startMs, int endMs)
        {
            StartMs = startMs;
            EndMs = endMs;
        }

        /// <summary>The start, in milliseconds from the first sample.</summary>
        public int StartMs { get; }

        /// <summary>The end, in milliseconds from the first sample; never before the start.</summary>
        public int EndMs { get; }

        /// <summary>The start as a time span.</summary>
        public TimeSpan Start => TimeSpan.FromMilliseconds(StartMs);

        /// <summary>The end as a time span.</summary>
        public TimeSpan End => TimeSpan.FromMilliseconds(EndMs);

        /// <summary>Whether both segments have the same start and end.</summary>
        /// <param name="other">The segment to compare with.</param>
        /// <returns>True when start and end are equal.</returns>
        public bool Equals(Segment other) => StartMs == other.StartMs && EndMs == other.EndMs;

        /// <summary>Whether <paramref name="obj"/> is a segment with the same start and end.</summary>
        /// <param name="obj">The object to compare with.</param>
        /// <returns>True when it is an equal segment.</returns>
        public override bool Equals(object obj) => obj is Segment other && Equals(other);

        /// <summary>A hash of start and end.</summary>
        /// <returns>The hash code.</returns>
        public override int GetHashCode() => StartMs * 397 ^ EndMs;

        /// <summary>The segment as "START-END ms", e.g. "320-2270 ms".</summary>
        /// <returns>The text.</returns>
        public override string ToString() => StartMs + "-" + EndMs + " ms";

        /// <summary>Whether two segments have the same start and end.</summary>
        /// <param name="left">One segment.</param>
        /// <param name="right">The other segment.</param>
        /// <returns>True when they are equal.</returns>
        public static bool operator ==(Segment left, Segment right) => left.Equals(right);

        /// <summary>Whether two segments differ in start or end.</summary>
        /// <param name="left">One segment.</param>
        /// <param name="right">The other segment.</param>
        /// <returns>True when they differ.</returns>
        public static bool operator !=(Segment left, Segment right) => !left.Equals(right);
    }

    /// <summary>A failure reported by the library; the message is the library's own.</summary>
    public sealed class KtvadException : Exception
    {
        /// <summary>Makes the exception for a message of the library.</summary>
        /// <param name="message">The library's message.</param>
        public KtvadException(string message) : base(message)
        {
        }
    }

    /// <summary>
    /// The native ktvad library: one process-wide model, loaded with <see cref="Load"/>, then any
    /// number of <see cref="Segments(string)"/> calls from any thread (they run one at a time).
    /// Audio is mono, 16000 samples per second.
    /// </summary>
    public static partial class Vad
    {
        /// <summary>The only sample rate the library takes, in samples per second.</summary>
        public const int SampleRate = 16000;

        // Samples whose peak reaches this are taken for unscaled integers.
        const float UnscaledPeak = 16;

        // How many samples the peak check reads, evenly spread.
        const int UnscaledProbes = 4096;

        // The library's texts that name C functions, and what .NET says instead.
        const string NoModelC = "no VAD model loaded \u2014 call ktvad_load first";
        const string NoModelNet = "no VAD model loaded \u2014 call Vad.Load first";

        /// <summary>The library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string Version => FromUtf8(Native.ktvad_version());

        /// <summary>
        /// The bundled model: <see cref="ModelFileName"/> in the program's folder, where the
        /// package copies it on build. The file may be missing; <see cref="Load"/> then fails.
        /// </summary>
        public static string ModelPath => Path.Combine(AppDomain.CurrentDomain.BaseDirectory, ModelFileName);

        /// <summary>Loads a VAD model, releasing any model loaded before, whatever the outcome.</summary>
        /// <param name="modelPath">The model file, e.g. <see cref="ModelPath"/>.</param>
        /// <exception cref="ArgumentNullException"><paramref name="modelPath"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="modelPath"/> holds a NUL character or a lone surrogate.</exception>
        /// <exception cref="KtvadException">The library refused the model; the message says why.</exception>
        public static void Load(string modelPath)
        {
            byte[] path = Utf8Path(modelPath, nameof(modelPath));
            if (Native.ktvad_load(path) != 0)
            {
                // A load returns no document: the last-error text is its only message.
                throw new KtvadException(FromUtf8(Native.ktvad_last_error()));
            }
        }

        /// <summary>Releases the model; harmless when none is loaded. Waits for a detection in progress.</summary>
        public static void Unload()
        {
            Native.ktvad_unload();
        }

        /// <summary>Finds speech in a WAV file: mono, 16000 Hz, 16-bit PCM or 32-bit float.</summary>
        /// <param name="wavPath">The file; any name, passed to the library as UTF-8.</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="wavPath"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="wavPath"/> holds a NUL character or a lone surrogate.</exception>
        /// <exception cref="KtvadException">The call failed (no model, unreadable or unsupported file).</exception>
        public static IReadOnlyList<Segment> Segments(string wavPath)
        {
            byte[] path = Utf8Path(wavPath, nameof(wavPath));
            return TakeDocument(Native.ktvad_segments_file(path));
        }

        /// <summary>Finds speech in samples: mono, 16000 per second, scaled to -1..1.</summary>
        /// <param name="samples">The samples; only read during the call.</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        /// <exception cref="ArgumentException">The samples are not finite or not scaled to -1..1.</exception>
        /// <exception cref="KtvadException">The call failed (no model, no samples).</exception>
        public static IReadOnlyList<Segment> Segments(float[] samples) => Segments(samples, SampleRate);

        /// <summary>Finds speech in samples: mono, scaled to -1..1, at <paramref name="sampleRate"/>.</summary>
        /// <param name="samples">The samples; only read during the call.</param>
        /// <param name="sampleRate">The samples' rate; must be <see cref="SampleRate"/> (the library does not resample).</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        /// <exception cref="ArgumentException">Another rate, or samples that are not finite or not scaled to -1..1.</exception>
        /// <exception cref="KtvadException">The call failed (no model, no samples).</exception>
        public static IReadOnlyList<Segment> Segments(float[] samples, int sampleRate)
        {
            if (samples == null)
            {
                throw new ArgumentNullException(nameof(samples));
            }
            return Segments(new ReadOnlySpan<float>(samples), sampleRate);
        }

        /// <summary>Finds speech in samples: mono, 16000 per second, scaled to -1..1.</summary>
        /// <param name="samples">The samples; only read during the call.</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentException">The samples are not finite or not scaled to -1..1.</exception>
        /// <exception cref="KtvadException">The call failed (no model, no samples).</exception>
        public static IReadOnlyList<Segment> Segments(ReadOnlySpan<float> samples) => Segments(samples, SampleRate);

        /// <summary>Finds speech in samples: mono, scaled to -1..1, at <paramref name="sampleRate"/>.</summary>
        /// <param name="samples">The samples; only read during the call.</param>
        /// <param name="sampleRate">The samples' rate; must be <see cref="SampleRate"/> (the library does not resample).</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentException">Another rate, or samples that are not finite or not scaled to -1..1.</exception>
        /// <exception cref="KtvadException">The call failed (no model, no samples).</exception>
        public static IReadOnlyList<Segment> Segments(ReadOnlySpan<float> samples, int sampleRate)
        {
            CheckRate(sampleRate);
            CheckSamples(samples);
            return TakeDocument(Native.ktvad_segments_pcm(ref MemoryMarshal.GetReference(samples), samples.Length));
        }

        static void CheckRate(int sampleRate)
        {
            if (sampleRate == SampleRate)
            {
                return;
            }
            if (sampleRate <= 0)
            {
                throw new ArgumentOutOfRangeException(nameof(sampleRate), sampleRate,
                    "sampleRate must be a positive number of samples per second");
            }
            throw new ArgumentException(
                "ktvad needs 16000 samples per second, got sampleRate=" + sampleRate + "; resample first, e.g. " +
                "with NAudio's WdlResamplingSampleProvider(source, 16000), or convert the file with " +
                "ffmpeg -ar 16000 -ac 1", nameof(sampleRate));
        }

        // The engine takes NaN and infinities as they are and finds no speech
        // where they stand, so a damaged buffer reads as one without speech;
        // integers converted to float without scaling look like loud noise. The peak is read at up to UnscaledProbes samples spread
        // over the buffer, as the Python binding reads it.
        static void CheckSamples(ReadOnlySpan<float> samples)
        {
            for (int i = 0; i < samples.Length; i++)
            {
                float x = samples[i];
                if (!(Math.Abs(x) <= float.MaxValue))
                {
                    throw new ArgumentException(
                        "samples hold " + x.ToString(CultureInfo.InvariantCulture) + " at index " + i +
                        "; ktvad needs finite samples scaled to -1..1: replace NaN and infinities first " +
                        "(or find where the decoding went wrong)", "samples");
                }
            }
            int step = Math.Max(1, samples.Length / UnscaledProbes);
            float peak = 0;
            for (int i = 0; i < samples.Length; i += step)
            {
                peak = Math.Max(peak, Math.Abs(samples[i]));
            }
            if (peak >= UnscaledPeak)
            {
                throw new ArgumentException(
                    "samples reach " + peak.ToString("G6", CultureInfo.InvariantCulture) + ", far outside -1..1: " +
                    "integer samples converted without scaling? divide int16 values by 32768 first", "samples");
            }
        }

        static readonly object QuietLock = new object();
        static int quietDepth;
        static int quietSaved = -1;

        /// <summary>
        /// Keeps the engine's lines off standard error until the result is disposed:
        /// <c>using (Vad.Quiet()) { ... }</c>. On Linux, descriptor 2 points at /dev/null
        /// meanwhile, so whatever native code writes there is dropped; on Windows, msvcrt's
        /// stderr, which ktvad.dll writes through, goes to NUL. Process-wide; .NET's own
        /// <see cref="Console.Error"/> keeps writing. Nested and concurrent uses are fine;
        /// the last one disposed restores standard error.
        /// </summary>
        /// <returns>The switch; disposing it more than once is harmless.</returns>
        public static IDisposable Quiet()
        {
            lock (QuietLock)
            {
                if (quietDepth == 0)
                {
                    // Opened now, before descriptor 2 moves: .NET on Linux
                    // writes Console.Error through a copy of it.
                    Console.Error.Flush();
                    quietSaved = Stderr.Silence();
                }
                quietDepth++;
            }
            return new QuietSwitch();
        }

        sealed class QuietSwitch : IDisposable
        {
            int disposed;

            public void Dispose()
            {
                if (System.Threading.Interlocked.Exchange(ref disposed, 1) != 0)
                {
                    return;
                }
                lock (QuietLock)
                {
                    if (--quietDepth == 0)
                    {
                        Stderr.Restore(quietSaved);
                        quietSaved = -1;
                    }
                }
            }
        }

        // Standard error of the C runtime that the native library writes through.
        static class Stderr
        {
            static readonly bool Windows = RuntimeInformation.IsOSPlatform(OSPlatform.Windows);

            // Drops what the library writes to standard error; returns what
            // Restore needs, or -1 when nothing was changed.
            internal static int Silence() => Windows ? Msvcrt.Silence() : Libc.Silence();

            internal static void Restore(int saved)
            {
                if (saved < 0)
                {
                    return;
                }
                if (Windows) Msvcrt.Restore(saved); else Libc.Restore(saved);
            }

            // Descriptor 2 points at /dev/null; the copy made first is returned.
            static class Libc
            {
                const string Library = "libc.so.6";

                internal static int Silence()
                {
                    int saved = dup(2);
                    if (saved < 0)
                    {
                        return -1;
                    }
                    int nullFd = open("/dev/null", 1 /* O_WRONLY */);
                    if (nullFd < 0)
                    {
                        close(saved);
                        return -1;
                    }
                    dup2(nullFd, 2);
                    close(nullFd);
                    return saved;
                }

                internal static void Restore(int saved)
                {
                    dup2(saved, 2);
                    close(saved);
                }

                [DllImport(Library)] static extern int dup(int fd);
                [DllImport(Library)] static extern int dup2(int fd, int fd2);
                [DllImport(Library)] static extern int close(int fd);
                [DllImport(Library)] static extern int open([MarshalAs(UnmanagedType.LPStr)] string path, int flags);
            }

            // msvcrt's stderr FILE writes to a descriptor on the null device
            // instead of 2, which is returned. Descriptor 2 itself is left
            // alone: moving it closes the process's standard-error handle,
            // which .NET's Console.Error goes on writing to.
            static class Msvcrt
            {
                const string Library = "msvcrt.dll";

                // msvcrt's FILE, the same since its first version: 48 bytes on
                // x64, the descriptor (_file) at byte 28; stderr is the third.
                const int FileSize = 48;
                const int FileDescriptor = 28;

                static IntPtr StderrFile => __iob_func() + 2 * FileSize;

                internal static int Silence()
                {
                    IntPtr file = StderrFile;
                    _lock_file(file);
                    try
                    {
                        if (Marshal.ReadInt32(file, FileDescriptor) != 2)
                        {
                            return -1;   // not the layout above, or stderr moved elsewhere already
                        }
                        int nullFd = _open("NUL", 1 /* _O_WRONLY */);
                        if (nullFd >= 0)
                        {
                            fflush(file);
                            Marshal.WriteInt32(file, FileDescriptor, nullFd);
                        }
                        return nullFd;
                    }
                    finally
                    {
                        _unlock_file(file);
                    }
                }

                internal static void Restore(int nullFd)
                {
                    IntPtr file = StderrFile;
                    _lock_file(file);
                    try
                    {
                        fflush(file);
                        Marshal.WriteInt32(file, FileDescriptor, 2);
                    }
                    finally
                    {
                        _unlock_file(file);
                    }
                    _close(nullFd);
                }

                [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] static extern IntPtr __iob_func();
                [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] static extern void _lock_file(IntPtr file);
                [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] static extern void _unlock_file(IntPtr file);
                [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] static extern int fflush(IntPtr file);
                [DllImport(Library, CallingConvention = CallingConvention.Cdecl)] static extern int _close(int fd);
                [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
                static extern int _open(string path, int flags);
            }
        }

        // A path as UTF-8 with its terminating NUL.
        static byte[] Utf8Path(string path, string name)
        {
            if (path == null)
            {
                throw new ArgumentNullException(name);
            }
            if (path.IndexOf('\0') >= 0)
            {
                throw new ArgumentException("the path holds a NUL character", name);
            }
            for (int i = 0; i < path.Length; i++)
            {
                if (char.IsHighSurrogate(path[i]) && i + 1 < path.Length && char.IsLowSurrogate(path[i + 1]))
                {
                    i++;
                }
                else if (char.IsSurrogate(path[i]))
                {
                    // UTF-8 would carry it as U+FFFD, the name of another file.
                    throw new ArgumentException(
                        "the path holds a lone surrogate (U+" + ((int)path[i]).ToString("X4") + " at index " + i +
                        "), which is not valid UTF-16 and has no UTF-8 form; rename the file", name);
                }
            }
            return Encoding.UTF8.GetBytes(path + "\0");
        }

        static string FromUtf8(IntPtr text)
        {
#if NETCOREAPP
            return Marshal.PtrToStringUTF8(text);
#else
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0)
            {
                n++;
            }
            byte[] bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
#endif
        }

        // Reads a result document, releases it, and throws its error.
        static IReadOnlyList<Segment> TakeDocument(IntPtr doc)
        {
            if (doc == IntPtr.Zero)
            {
                // Not even an error document could be made: with a path that
                // is valid UTF-8, as every path here is, only for want of
                // memory. The last-error text may be another thread's by now.
                throw new KtvadException("out of memory");
            }
            string text;
            try
            {
                text = FromUtf8(doc);
            }
            finally
            {
                Native.ktvad_free_string(doc);
            }
            using (JsonDocument json = JsonDocument.Parse(text))
            {
                JsonElement root = json.RootElement;
                if (root.TryGetProperty("error", out JsonElement error))
                {
                    string message = error.GetString();
                    throw new KtvadException(message == NoModelC ? NoModelNet : message);
                }
                var segments = new List<Segment>();
                foreach (JsonElement s in root.GetProperty("segments").EnumerateArray())
                {
                    segments.Add(new Segment(s.GetProperty("t0_ms").GetInt32(), s.GetProperty("t1_ms").GetInt32()));
                }
                return segments;
            }
        }

        static class Native
        {
            // "ktvad": ktvad.dll on Windows, libktvad.so on Linux.
            const string Library = "ktvad";

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern int ktvad_load(byte[] vadModelPathUtf8);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void ktvad_unload();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_segments_file(byte[] wavPathUtf8);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_segments_pcm(ref float pcm, int nSamples);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void ktvad_free_string(IntPtr doc);

            // Library-owned texts: copied, never released.
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_last_error();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_version();
        }
    }
}
