// A font file imported by the page: the bundler gives its served URL.
declare module '*.woff2' {
  const url: string;
  export default url;
}
