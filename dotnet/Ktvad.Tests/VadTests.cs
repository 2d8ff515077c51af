using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using System.Threading;
using Ktvad;
using Xunit;

// One model serves the process: tests that load and unload must not overlap.
[assembly: CollectionBehavior(DisableTestParallelization = true)]

namespace Ktvad.Tests;

public sealed class VadTests : IDisposable
{
    static readonly Segment[] JfkSegments =
        { new Segment(320, 2270), new Segment(3270, 4410), new Segment(5380, 7680), new Segment(8160, 10620) };

    const string NoModel = "no VAD model loaded — call Vad.Load first";

    static string Metadata(string key) =>
        typeof(VadTests).Assembly.GetCustomAttributes<AssemblyMetadataAttribute>().Single(a => a.Key == key).Value;

    internal static readonly string Jfk = Path.Combine(AppContext.BaseDirectory, "jfk.wav");

    readonly string tmp = Directory.CreateTempSubdirectory("ktvad-dotnet-").FullName;

    public VadTests()
    {
        Vad.Load(Vad.ModelPath);
    }

    public void Dispose()
    {
        Vad.Unload();
        Directory.Delete(tmp, true);
    }

    string TempFile(string name, byte[] bytes)
    {
        string path = Path.Combine(tmp, name);
        File.WriteAllBytes(path, bytes);
        return path;
    }

    // A RIFF/WAVE file: a fmt chunk (unless format is null), an other chunk
    // (when given) and a data chunk (unless data is null) whose declared size
    // may differ from its bytes.
    static byte[] Wav(ushort? format = 1, ushort channels = 1, uint rate = 16000, ushort bits = 16,
                      byte[] data = null, uint? declaredSize = null, byte[] other = null)
    {
        var body = new MemoryStream();
        var w = new BinaryWriter(body);
        w.Write(Encoding.ASCII.GetBytes("WAVE"));
        if (format is ushort code)
        {
            w.Write(Encoding.ASCII.GetBytes("fmt "));
            w.Write(16u);
            w.Write(code);
            w.Write(channels);
            w.Write(rate);
            w.Write(rate * channels * (uint)(bits / 8));
            w.Write((ushort)(channels * bits / 8));
            w.Write(bits);
        }
        if (other != null)
        {
            w.Write(Encoding.ASCII.GetBytes("LIST"));
            w.Write((uint)other.Length);
            w.Write(other);
        }
        if (data != null)
        {
            w.Write(Encoding.ASCII.GetBytes("data"));
            w.Write(declaredSize ?? (uint)data.Length);
            w.Write(data);
        }
        w.Flush();
        var file = new MemoryStream();
        var f = new BinaryWriter(file);
        f.Write(Encoding.ASCII.GetBytes("RIFF"));
        f.Write((uint)body.Length);
        f.Write(body.ToArray());
        f.Flush();
        return file.ToArray();
    }

    // jfk's samples as floats scaled to -1..1 (16-bit PCM after its data chunk header).
    internal static float[] JfkSamples()
    {
        byte[] bytes = File.ReadAllBytes(Jfk);
        int offset = 12;
        while (Encoding.ASCII.GetString(bytes, offset, 4) != "data")
        {
            offset += 8 + BitConverter.ToInt32(bytes, offset + 4);
        }
        int size = BitConverter.ToInt32(bytes, offset + 4);
        var samples = new float[size / 2];
        for (int i = 0; i < samples.Length; i++)
        {
            samples[i] = BitConverter.ToInt16(bytes, offset + 8 + 2 * i) / 32768f;
        }
        return samples;
    }

    [Fact]
    public void FileAndBufferGiveJfksSegments()
    {
        Assert.Equal(JfkSegments, Vad.Segments(Jfk));
        float[] samples = JfkSamples();
        Assert.Equal(JfkSegments, Vad.Segments(samples));
        Assert.Equal(JfkSegments, Vad.Segments(new ReadOnlySpan<float>(samples)));
        // A span is read where it starts: the first 2 s, and 2 s of silence.
        Assert.Equal(new[] { new Segment(320, 2000) }, Vad.Segments(samples.AsSpan(0, 32000)));
        Assert.Empty(Vad.Segments(new float[32000]));
        // A span inside an array is read from its own first sample.
        IReadOnlyList<Segment> fromThird = Vad.Segments(samples[48000..]);
        Assert.NotEmpty(fromThird);
        Assert.Equal(fromThird, Vad.Segments(samples.AsSpan(48000)));
    }

    [Fact]
    public void SegmentCarriesMillisecondsAndTimeSpans()
    {
        Segment first = Vad.Segments(Jfk)[0];
        Assert.Equal(320, first.StartMs);
        Assert.Equal(2270, first.EndMs);
        Assert.Equal(TimeSpan.FromMilliseconds(320), first.Start);
        Assert.Equal(TimeSpan.FromSeconds(2.27), first.End);
        Assert.Equal("320-2270 ms", first.ToString());
        Assert.True(first == new Segment(320, 2270));
        Assert.True(first != new Segment(320, 2280));
    }

    [Fact]
    public void VersionIsTheProjectVersion()
    {
        Assert.Equal(Metadata("KtvadVersion"), Vad.Version);
    }

    [Fact]
    public void BundledModelIsNextToTheProgram()
    {
        Assert.Equal(Path.Combine(AppContext.BaseDirectory, Metadata("KtvadModelFile")), Vad.ModelPath);
        Assert.True(File.Exists(Vad.ModelPath));
    }

    [Fact]
    public void NullArgumentsStopBeforeTheLibrary()
    {
        Assert.Equal("modelPath", Assert.Throws<ArgumentNullException>(() => Vad.Load(null)).ParamName);
        Assert.Equal("wavPath", Assert.Throws<ArgumentNullException>(() => Vad.Segments((string)null)).ParamName);
        Assert.Equal("samples", Assert.Throws<ArgumentNullException>(() => Vad.Segments((float[])null)).ParamName);
        // A NUL would cut the path short in the library.
        Assert.Throws<ArgumentException>(() => Vad.Segments(Jfk + "\0.txt"));
        Assert.Throws<ArgumentException>(() => Vad.Load(Vad.ModelPath + "\0"));
        // The model loaded before is still there.
        Assert.Equal(JfkSegments, Vad.Segments(Jfk));
    }

    // Every failure of the header that a caller can bring about, with the
    // library's message. Not here: the out-of-memory and short-read messages
    // and the engine's own failures, which need the C tests' fault injection.
    public static IEnumerable<object[]> FileErrors()
    {
        byte[] second = new byte[32000];
        yield return new object[] { "empty path", null, "wav_path is NULL or empty" };
        yield return new object[] { "missing", null, "cannot open file: {path}" };
        yield return new object[] { "a folder", null, "cannot open file: {path}" };
        yield return new object[] { "empty.wav", Array.Empty<byte>(), "cannot stat file: {path}" };
        yield return new object[] { "text.wav", Encoding.ASCII.GetBytes("this is not a wav file at all, really"),
                                    "not a RIFF/WAVE file" };
        yield return new object[] { "no-data.wav", Wav(other: new byte[16]), "no data chunk in wav" };
        yield return new object[] { "truncated.wav", Wav(data: second, declaredSize: 64000), "truncated wav data chunk" };
        yield return new object[] { "stereo.wav", Wav(channels: 2, data: second),
                                    "expected mono wav, got 2 channels (convert with ffmpeg first)" };
        yield return new object[] { "8k.wav", Wav(rate: 8000, data: second),
                                    "expected 16000 Hz wav, got 8000 Hz (resample with ffmpeg first)" };
        yield return new object[] { "u8.wav", Wav(bits: 8, data: second),
                                    "unsupported wav format (fmt=1 bits=8); need PCM16 mono 16 kHz" };
        yield return new object[] { "float64.wav", Wav(format: 3, bits: 64, data: second),
                                    "unsupported wav format (fmt=3 bits=64); need PCM16 mono 16 kHz" };
        yield return new object[] { "no-samples.wav", Wav(data: Array.Empty<byte>()), "empty wav data" };
    }

    [Theory]
    [MemberData(nameof(FileErrors))]
    public void FileErrorsCarryTheLibrarysMessage(string name, byte[] bytes, string message)
    {
        string path = name switch
        {
            "empty path" => "",
            "missing" => Path.Combine(tmp, "missing.wav"),
            "a folder" => Directory.CreateDirectory(Path.Combine(tmp, "folder.wav")).FullName,
            _ => TempFile(name, bytes),
        };
        var e = Assert.Throws<KtvadException>(() => Vad.Segments(path));
        Assert.Equal(message.Replace("{path}", path), e.Message);
    }

    [Fact]
    public void FileOfTwoGibibytesIsTooLarge()
    {
        string path = Path.Combine(tmp, "large.wav");
        using (var f = File.Create(path))
        {
            f.SetLength(2L << 30);   // sparse: no space taken
        }
        Assert.Equal("file too large: " + path, Assert.Throws<KtvadException>(() => Vad.Segments(path)).Message);
    }

    [Fact]
    public void BufferErrorsCarryTheLibrarysMessage()
    {
        var e = Assert.Throws<KtvadException>(() => Vad.Segments(Array.Empty<float>()));
        Assert.Equal("pcm is NULL or n_samples <= 0", e.Message);
        e = Assert.Throws<KtvadException>(() => Vad.Segments(ReadOnlySpan<float>.Empty));
        Assert.Equal("pcm is NULL or n_samples <= 0", e.Message);
    }

    // Mistakes in samples that the library would take without a word (no
    // speech found), refused before the call with how to fix them: the same
    // for an array and a span.
    public static IEnumerable<object[]> SampleMistakes()
    {
        yield return new object[] { "44.1 kHz", 44100, "sampleRate",
            "ktvad needs 16000 samples per second, got sampleRate=44100; resample first, e.g. with NAudio's " +
            "WdlResamplingSampleProvider(source, 16000), or convert the file with ffmpeg -ar 16000 -ac 1" };
        yield return new object[] { "8 kHz", 8000, "sampleRate", "got sampleRate=8000; resample first" };
        yield return new object[] { "rate zero", 0, "sampleRate", "sampleRate must be a positive number of samples per second" };
        yield return new object[] { "negative rate", -16000, "sampleRate", "sampleRate must be a positive number" };
        yield return new object[] { "int16 values as floats", 16000, "samples",
            "far outside -1..1: integer samples converted without scaling? divide int16 values by 32768 first" };
        // Between the peak check's probes: every sample is looked at.
        yield return new object[] { "NaN", 16000, "samples",
            "samples hold NaN at index 8000; ktvad needs finite samples scaled to -1..1: replace NaN and infinities first" };
        yield return new object[] { "infinity, last", 16000, "samples", "samples hold Infinity at index 15999;" };
        yield return new object[] { "minus infinity, first", 16000, "samples", "samples hold -Infinity at index 0;" };
    }

    static float[] MistakenSamples(string name)
    {
        float[] samples = JfkSamples().AsSpan(0, 16000).ToArray();
        switch (name)
        {
            case "int16 values as floats":
                for (int i = 0; i < samples.Length; i++) samples[i] *= 32768;
                break;
            case "NaN":
                samples[8000] = float.NaN;
                break;
            case "infinity, last":
                samples[15999] = float.PositiveInfinity;
                break;
            case "minus infinity, first":
                samples[0] = float.NegativeInfinity;
                break;
        }
        return samples;
    }

    [Theory]
    [MemberData(nameof(SampleMistakes))]
    public void SampleMistakesAreRefusedWithHowToFixThem(string name, int rate, string param, string message)
    {
        float[] samples = MistakenSamples(name);
        var fromArray = Assert.ThrowsAny<ArgumentException>(() => Vad.Segments(samples, rate));
        var fromSpan = Assert.ThrowsAny<ArgumentException>(() => Vad.Segments(samples.AsSpan(), rate));
        foreach (ArgumentException e in new[] { fromArray, fromSpan })
        {
            Assert.Equal(param, e.ParamName);
            Assert.Contains(message, e.Message);
        }
        if (rate == 16000)
        {
            // The same without naming the rate.
            Assert.Contains(message, Assert.Throws<ArgumentException>(() => Vad.Segments(samples)).Message);
        }
    }

    [Fact]
    public void LoudButScaledSamplesAndSilencePass()
    {
        float[] samples = JfkSamples();
        Assert.Equal(JfkSegments, Vad.Segments(samples, Vad.SampleRate));
        // Clipped at 15.9, just under what is taken for unscaled integers.
        float[] loud = samples.Select(x => Math.Clamp(x * 64, -15.9f, 15.9f)).ToArray();
        Assert.NotEmpty(Vad.Segments(loud));
        loud[0] = 16;
        Assert.Contains("samples reach 16, far outside -1..1", Assert.Throws<ArgumentException>(() => Vad.Segments(loud)).Message);
        Assert.Empty(Vad.Segments(new float[16000], 16000));
        Assert.Equal(16000, Vad.SampleRate);
    }

    [Fact]
    public void LoneSurrogatesInPathsAreRefused()
    {
        // UTF-8 would carry a lone surrogate as U+FFFD: the name of this other file.
        string other = Path.Combine(tmp, "x\uFFFD.wav");
        File.Copy(Jfk, other);
        Assert.Equal(JfkSegments, Vad.Segments(other));
        var cases = new[]
        {
            // (file name, the lone surrogate, its place in the name)
            ("x\uD800.wav", "D800", 1),
            ("x\uDC00.wav", "DC00", 1),
            ("\uDE00\uD83C.wav", "DE00", 0),   // a pair in the wrong order: the first is lone
            ("x.wav\uD83C", "D83C", 5),        // a high surrogate at the end
        };
        foreach (var (name, code, place) in cases)
        {
            string path = Path.Combine(tmp, name);
            string message = "the path holds a lone surrogate (U+" + code + " at index " +
                             (path.Length - name.Length + place) + "), which is not valid UTF-16 and has no UTF-8 form";
            var e = Assert.Throws<ArgumentException>(() => Vad.Segments(path));
            Assert.Equal("wavPath", e.ParamName);
            Assert.StartsWith(message, e.Message);
            e = Assert.Throws<ArgumentException>(() => Vad.Load(path));
            Assert.Equal("modelPath", e.ParamName);
            Assert.StartsWith(message, e.Message);
        }
        // Refused before the library: the model loaded before is still there.
        Assert.Equal(JfkSegments, Vad.Segments(Jfk));
    }

    [Fact]
    public void NoDocumentRaisesTheCallsOwnError()
    {
        // The shared last-error text names another call's file; a call that
        // returned no document must not take it for its own.
        string missing = Path.Combine(tmp, "missing.wav");
        Assert.Throws<KtvadException>(() => Vad.Segments(missing));
        // Called as a delegate: under wine, an exception that leaves a
        // method called through MethodInfo.Invoke ends the process at the
        // next exception.
        var take = (Func<IntPtr, IReadOnlyList<Segment>>)Delegate.CreateDelegate(typeof(Func<IntPtr, IReadOnlyList<Segment>>),
            typeof(Vad).GetMethod("TakeDocument", BindingFlags.NonPublic | BindingFlags.Static));
        Assert.Equal("out of memory", Assert.Throws<KtvadException>(() => take(IntPtr.Zero)).Message);
    }

    [Fact]
    public void LoadErrorsAndCallsWithoutAModel()
    {
        var e = Assert.Throws<KtvadException>(() => Vad.Load(""));
        Assert.Equal("vad_model_path is NULL or empty", e.Message);
        // An empty path changes nothing: the model is still loaded.
        Assert.Equal(JfkSegments, Vad.Segments(Jfk));

        // A failed load leaves no model, also not the one before.
        string bad = TempFile("bad-model.bin", Encoding.ASCII.GetBytes("not a model"));
        e = Assert.Throws<KtvadException>(() => Vad.Load(bad));
        Assert.Equal("failed to load VAD model: " + bad, e.Message);
        Assert.Equal(NoModel, Assert.Throws<KtvadException>(() => Vad.Segments(Jfk)).Message);
        Assert.Equal(NoModel, Assert.Throws<KtvadException>(() => Vad.Segments(new float[16000])).Message);

        Vad.Load(Vad.ModelPath);
        Vad.Unload();
        Vad.Unload();   // harmless twice
        Assert.Equal(NoModel, Assert.Throws<KtvadException>(() => Vad.Segments(Jfk)).Message);
    }

    [Theory]
    [InlineData("données")]
    [InlineData("音声")]
    [InlineData("файл 🎤")]
    public void UnicodePathsBothWays(string name)
    {
        // The model and the audio under names the ANSI code pages lack.
        string folder = Directory.CreateDirectory(Path.Combine(tmp, name)).FullName;
        string model = Path.Combine(folder, name + ".bin");
        File.Copy(Vad.ModelPath, model);
        Vad.Load(model);
        string wav = Path.Combine(folder, name + ".wav");
        File.Copy(Jfk, wav);
        Assert.Equal(JfkSegments, Vad.Segments(wav));
        // And back in a message, as UTF-8.
        string missing = Path.Combine(folder, "missing " + name + ".wav");
        Assert.Equal("cannot open file: " + missing, Assert.Throws<KtvadException>(() => Vad.Segments(missing)).Message);
        string bad = TempFile(name + "-bad.bin", new byte[64]);
        Assert.Equal("failed to load VAD model: " + bad, Assert.Throws<KtvadException>(() => Vad.Load(bad)).Message);
    }

    [Fact]
    public void ThreadsEachGetTheirOwnResultAndMessage()
    {
        // Successes reset the process-wide last error while other threads
        // fail: each failure must still carry its own document's message.
        string stereo = TempFile("stereo.wav", Wav(channels: 2, data: new byte[3200]));
        string missing = Path.Combine(tmp, "missing.wav");
        float[] samples = JfkSamples();
        var failures = new List<string>();
        var errors = new List<Exception>();
        var threads = Enumerable.Range(0, 8).Select(worker => new Thread(() =>
        {
            try
            {
                for (int i = 0; i < 12; i++)
                {
                    switch ((worker + i) % 4)
                    {
                        case 0:
                            Assert.Equal(JfkSegments, Vad.Segments(Jfk));
                            break;
                        case 1:
                            Assert.Equal(JfkSegments, Vad.Segments(samples));
                            break;
                        case 2:
                            var e = Assert.Throws<KtvadException>(() => Vad.Segments(stereo));
                            lock (failures) failures.Add(e.Message);
                            break;
                        default:
                            e = Assert.Throws<KtvadException>(() => Vad.Segments(missing));
                            lock (failures) failures.Add(e.Message);
                            break;
                    }
                }
            }
            catch (Exception e)
            {
                lock (errors) errors.Add(e);
            }
        })).ToArray();
        foreach (Thread t in threads) t.Start();
        foreach (Thread t in threads) t.Join();
        Assert.Empty(errors);
        Assert.Equal(48, failures.Count);
        Assert.Equal(24, failures.Count(m => m == "expected mono wav, got 2 channels (convert with ffmpeg first)"));
        Assert.Equal(24, failures.Count(m => m == "cannot open file: " + missing));
    }

    [Fact]
    public void QuickFailuresOnManyThreadsKeepTheirOwnMessage()
    {
        // Failures that never reach the lock, as fast as the threads go: the
        // process-wide last-error text changes between any call's return and
        // the next instruction, so only the document's own message is right.
        var wrong = new List<string>();
        var threads = Enumerable.Range(0, 4).Select(worker => new Thread(() =>
        {
            string missing = Path.Combine(tmp, "missing-" + worker + ".wav");
            for (int i = 0; i < 3000; i++)
            {
                bool file = (worker + i) % 2 == 0;
                string expected = file ? "cannot open file: " + missing : "pcm is NULL or n_samples <= 0";
                try
                {
                    if (file) Vad.Segments(missing); else Vad.Segments(Array.Empty<float>());
                    lock (wrong) wrong.Add("no failure");
                }
                catch (KtvadException e) when (e.Message != expected)
                {
                    lock (wrong) wrong.Add(e.Message);
                }
                catch (KtvadException)
                {
                }
            }
        })).ToArray();
        foreach (Thread t in threads) t.Start();
        foreach (Thread t in threads) t.Join();
        Assert.Empty(wrong);
    }

    [Fact]
    public void LoadUnloadCycles()
    {
        float[] second = JfkSamples().AsSpan(0, 32000).ToArray();
        for (int i = 0; i < 25; i++)
        {
            Vad.Unload();
            Assert.Equal(NoModel, Assert.Throws<KtvadException>(() => Vad.Segments(second)).Message);
            Vad.Load(Vad.ModelPath);
            Assert.Equal(new[] { new Segment(320, 2000) }, Vad.Segments(second));
        }
    }
}
